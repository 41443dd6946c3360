#!/usr/bin/env bash
# The set-up's own logic: which packages ./run installs, and the one line
# ./run prints while a build value is still a placeholder.
set -uo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$BREVANO_ROOT/tools/setup.sh"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

run=$(brevano_package_list run)
both=$(brevano_package_list)
for p in qt6-base-dev qcoro-qt6-dev cmake g++ ninja-build ca-certificates; do
  grep -qx "$p" <<<"$run" || fail "[run] lacks $p"
done
deb=$(brevano_package_list deb)
for p in dpkg-dev file; do
  grep -qx "$p" <<<"$deb" || fail "[deb] lacks $p"
  grep -qx "$p" <<<"$run" && fail "[run] holds the packaging tool $p"
done
for p in clang-14 nginx-light imagemagick xdotool python3-aiosmtpd lintian; do
  grep -qx "$p" <<<"$run" && fail "[run] holds the test tool $p"
  grep -qx "$p" <<<"$both" || fail "the lists together lack $p"
done
[ "$(brevano_package_list run deb test)" = "$both" ] || fail "no list named means all"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cache() { # quotes host, gateway
  printf 'BREVANO_QUOTES_HOST:STRING=%s\nBREVANO_SMS_GATEWAY:STRING=%s\n' "$1" "$2" >"$dir/CMakeCache.txt"
  printf 'BREVANO_PLACEHOLDER_QUOTES_HOST:INTERNAL=localhost:8080\n' >>"$dir/CMakeCache.txt"
  printf 'BREVANO_PLACEHOLDER_SMS_GATEWAY:INTERNAL=sms.example.invalid\n' >>"$dir/CMakeCache.txt"
}
# quotes host | gateway | what the note must say ("" for no note)
while IFS='|' read -r host gateway expected; do
  cache "$host" "$gateway"
  note=$(brevano_placeholder_note "$dir" 2>&1)
  if [ -z "$expected" ]; then
    [ -z "$note" ] || fail "a note for real values: $note"
    continue
  fi
  [ "$(wc -l <<<"$note")" -eq 1 ] || fail "not one line: $note"
  grep -qF -- "$expected" <<<"$note" || fail "'$expected' missing in: $note"
done <<'EOF_CASES'
quotes.example.com|sms.operator.example|
localhost:8080|sms.operator.example|placeholder quotes host 'localhost:8080', so Start downloads no quote; set it with 'BREVANO_QUOTES_HOST=
quotes.example.com|sms.example.invalid|placeholder gateway domain 'sms.example.invalid', so no text message can reach your phone; set it with 'BREVANO_SMS_GATEWAY=
localhost:8080|sms.example.invalid|set them with 'BREVANO_QUOTES_HOST=quotes.example.com BREVANO_SMS_GATEWAY=sms.operator.example ./run'
EOF_CASES
[ $failed -eq 0 ] && echo "setup ok"
exit $failed
