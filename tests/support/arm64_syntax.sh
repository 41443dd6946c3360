#!/bin/sh
# Compiles the given sources for arm64 (syntax and semantics, no code), against
# Debian's cross headers only, so that x86-only code or a host header cannot
# slip in unnoticed.
#   arm64_syntax.sh SOURCE_ROOT FILE...
set -u
root=$1; shift
cross=/usr/aarch64-linux-gnu/include
if ! command -v clang++-14 >/dev/null; then
  echo "clang++-14 is missing (apt-get install clang-14)" >&2
  exit 1
fi
if [ ! -d "$cross/c++/12" ] || [ ! -f "$cross/stdio.h" ]; then
  echo "arm64 headers are missing (apt-get install libstdc++-12-dev-arm64-cross libc6-dev-arm64-cross)" >&2
  exit 1
fi
clang++-14 --target=aarch64-linux-gnu -fsyntax-only -std=c++20 -Wall -Wextra \
  -nostdinc++ -nostdlibinc \
  -isystem "$cross/c++/12" -isystem "$cross/c++/12/aarch64-linux-gnu" -isystem "$cross" \
  -I "$root" "$@" || exit 1
echo "$# sources compile for aarch64-linux-gnu:"
for f in "$@"; do echo "  ${f#"$root"/}"; done
