#!/usr/bin/env bash
# Cross-builds the Qt-free and network code with their test suites for arm64
# (tools/arm64.cmake, into build-arm64/) and runs them under qemu-user: the
# settings reader, the text helpers on their portable path, the HTTP and SMTP
# parsers and the SMTP dialogue, both clients driven by the quote cycle against its loopback servers,
# and the folder lock. Part of ./test; alone: tools/arm64_test.sh [BUILD_DIR]
set -euo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$BREVANO_ROOT/tools/setup.sh"
build=${1:-$BREVANO_ROOT/build-arm64}
# Left out: net.tls_trust, http.page_client and smtp.client make their test CA
# with a script started through QProcess, which cannot start a process under
# qemu-user 7.2; both clients still run here inside the cycle's suites.
suites=(relay.text relay.text_portable relay.settings relay.quote net.socket_wait
        http.response_head http.request_head smtp.wire smtp.session
        cycle.quote_cycle cycle.steps instance.folder_lock)
targets=(tst_text tst_text_portable tst_settings tst_quote tst_socket_wait
         tst_response_head tst_request_head tst_smtp_wire tst_smtp_session
         tst_quote_cycle tst_cycle_steps tst_folder_lock)
brevano_enable_arch arm64
brevano_install_packages arm64
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
brevano_configure "$build" -DCMAKE_TOOLCHAIN_FILE="$BREVANO_ROOT/tools/arm64.cmake" \
  -DBREVANO_BUILD_TESTS=ON -DBREVANO_BUILD_BENCH=OFF "${launcher[@]}"
brevano_build_quietly "$build" "${targets[@]}"
regex="^($(IFS='|'; echo "${suites[*]}"))\$"
cd "$build"
ctest --output-on-failure -j "$(nproc)" -R "$regex"
