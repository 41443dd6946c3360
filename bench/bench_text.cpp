// Throughput of the page text helpers, beside a memcpy of the same bytes, with
// the allocator's defaults (no mallopt): what the program gets.
// `bench_text --write-page FILE` writes the generated page for the Python reference.

#include "bench/page.h"
#include "relay/text.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sys/resource.h>

using namespace brevano;

namespace {

// The page at 200 KB and at the page client's 8 MiB body limit, and 8 MiB of
// tags only, text only and blanks only: the same size, so that the spread
// between them is the content's and not the caches'.
const std::string& input(int kind)
{
    constexpr std::size_t Big = (8u << 20) - 1024;
    static std::string inputs[5];
    std::string& s = inputs[kind];
    if (s.empty()) {
        switch (kind) {
        case 0:
            s = bench::quotesPage();
            break;
        case 1:
            s = bench::quotesPage(Big);
            break;
        case 2: // tag-dense
            while (s.size() < Big)
                s += "<td>1</td><b>x</b>";
            break;
        case 3: // text only
            s.assign(Big, 'x');
            for (std::size_t i = 0; i < Big; i += 61)
                s[i] = ' ';
            break;
        case 4: // all blanks
            s.assign(Big, ' ');
            break;
        }
    }
    return s;
}
const char* const Names[] = {"page_200KB", "page_8MiB", "tags_8MiB", "text_8MiB", "blanks_8MiB"};

long minorFaults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Bytes per second, the label, and minor page faults per call: the allocator
// keeps its defaults, as in the program, so large results may cost fresh pages.
void report(benchmark::State& state, std::size_t bytes, long faultsBefore)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetLabel(Names[state.range(0)]);
    state.counters["minflt"] = double(minorFaults() - faultsBefore) / double(state.iterations());
}

void BM_StripTags(benchmark::State& state)
{
    const std::string& in = input(int(state.range(0)));
    const long faults = minorFaults();
    for (auto _ : state)
        benchmark::DoNotOptimize(StripTags(in));
    report(state, in.size(), faults);
}

void BM_ReplaceAllBlanks(benchmark::State& state)
{
    const std::string& in = input(int(state.range(0)));
    const long faults = minorFaults();
    for (auto _ : state)
        benchmark::DoNotOptimize(ReplaceAll(" ", "_", in));
    report(state, in.size(), faults);
}

void BM_Memcpy(benchmark::State& state)
{
    const std::string& in = input(int(state.range(0)));
    std::string out(in.size(), '\0');
    const long faults = minorFaults();
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::ClobberMemory();
    }
    report(state, in.size(), faults);
}

} // namespace

BENCHMARK(BM_Memcpy)->DenseRange(0, 4);
BENCHMARK(BM_StripTags)->DenseRange(0, 4);
BENCHMARK(BM_ReplaceAllBlanks)->DenseRange(0, 4);

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--write-page") == 0) {
        std::ofstream(argv[2], std::ios::binary) << bench::quotesPage();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
