#!/usr/bin/env bash
# Cross-builds the Qt-free and network code with their test suites for arm64
# (tools/arm64.cmake, into build-arm64/) and runs them under qemu-user: the
# settings reader, the text helpers on their portable path, the HTTP and SMTP
# parsers and the SMTP dialogue, the TLS trust findings, both clients on their
# own and driven by the quote cycle against loopback servers, and the folder
# lock. Part of ./test; alone: tools/arm64_test.sh [BUILD_DIR]
set -euo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$BREVANO_ROOT/tools/setup.sh"
build=${1:-$BREVANO_ROOT/build-arm64}
suites=(relay.text relay.text_portable relay.settings relay.quote net.socket_wait
        net.tls_trust http.response_head http.request_head http.page_client
        smtp.wire smtp.session smtp.client cycle.quote_cycle cycle.steps
        instance.folder_lock)
targets=(tst_text tst_text_portable tst_settings tst_quote tst_socket_wait
         tst_tls_trust tst_response_head tst_request_head tst_page_client
         tst_smtp_wire tst_smtp_session tst_smtp_client tst_quote_cycle
         tst_cycle_steps tst_folder_lock)
brevano_enable_arch arm64
brevano_install_packages arm64
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
brevano_configure "$build" -DCMAKE_TOOLCHAIN_FILE="$BREVANO_ROOT/tools/arm64.cmake" \
  -DBREVANO_BUILD_TESTS=ON -DBREVANO_BUILD_BENCH=OFF "${launcher[@]}"
brevano_build_quietly "$build" "${targets[@]}"
# A program under qemu-user 7.2 starts no other process through QProcess:
# the emulator refuses the clone() with CLONE_PIDFD that Qt asks for. So the
# suites' test CA is made here, before, and handed to them.
ca=$(mktemp -d)
trap 'rm -rf "$ca"' EXIT
bash "$BREVANO_ROOT/tests/support/make_test_ca.sh" "$ca"
export BREVANO_TEST_CA_DIR=$ca
regex="^($(IFS='|'; echo "${suites[*]}"))\$"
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
