#!/usr/bin/env bash
# Cross-builds the Qt-free and network code with their test suites for arm64
# (tools/arm64.cmake, into build-arm64/) and runs them under qemu-user: the
# settings reader, the text helpers, the HTTP and SMTP
# parsers and the SMTP dialogue, the TLS trust findings, both clients on their
# own and driven by the quote cycle against loopback servers, and the folder
# lock. Part of ./test; alone: tools/arm64_test.sh [BUILD_DIR]
set -euo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$BREVANO_ROOT/tools/setup.sh"
build=${1:-$BREVANO_ROOT/build-arm64}
# The suites run on arm64; the programs they need are read from the build below.
suites=(relay.text relay.settings relay.quote net.socket_wait
        net.tls_trust http.response_head http.request_head http.page_client
        smtp.wire smtp.session smtp.client cycle.quote_cycle cycle.steps
        instance.folder_lock)
regex="^($(IFS='|'; echo "${suites[*]}"))\$"
brevano_enable_arch arm64
brevano_install_packages arm64
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
brevano_configure "$build" -DCMAKE_TOOLCHAIN_FILE="$BREVANO_ROOT/tools/arm64.cmake" \
  -DBREVANO_BUILD_TESTS=ON -DBREVANO_BUILD_BENCH=OFF "${launcher[@]}"
# The programs these suites run, as the configure wrote them down.
mapfile -t targets < <(awk -v regex="$regex" '$1 ~ regex { print $2 }' "$build/tests/suite_targets.txt")
if [ ${#targets[@]} -ne ${#suites[@]} ]; then
  echo "arm64_test.sh: the build knows the programs of ${#targets[@]} of the ${#suites[@]} suites: ${targets[*]}" >&2
  exit 1
fi
brevano_build_quietly "$build" "${targets[@]}"
# A program under qemu-user 7.2 starts no other process through QProcess:
# the emulator refuses the clone() with CLONE_PIDFD that Qt asks for. So the
# suites' test CA is made here, before, and handed to them.
ca=$(mktemp -d)
trap 'rm -rf "$ca"' EXIT
bash "$BREVANO_ROOT/tests/support/make_test_ca.sh" "$ca"
export BREVANO_TEST_CA_DIR=$ca
cd "$build"
# smtp.client wants a server on 192.0.2.25 in a network namespace of its own,
# which it cannot make from under qemu-user either: it runs in one made here.
netns=()
if unshare -rn true 2>/dev/null; then
  netns=(env BREVANO_TEST_IN_NETNS=ready unshare -rn sh -c
         'ip link set lo up && ip addr add 192.0.2.25/32 dev lo && exec "$@"' sh)
fi
rc=0
ctest --output-on-failure -j "$(nproc)" -R "$regex" -E '^smtp\.client$' || rc=$?
"${netns[@]}" ctest --output-on-failure -R '^smtp\.client$' || rc=$?
exit $rc
