#pragma once
// Whether a soak may read anything into resident size. The program under it
// is built as the soak is; AddressSanitizer holds freed memory back in
// quarantine, so there it says nothing.

#if defined(__SANITIZE_ADDRESS__)
#define BREVANO_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANO_SOAK_ASAN 1
#endif
#endif

namespace brevano::test::soak {

#ifdef BREVANO_SOAK_ASAN
constexpr bool MeasureMemory = false;
#else
constexpr bool MeasureMemory = true;
#endif

} // namespace brevano::test::soak
