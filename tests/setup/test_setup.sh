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
for p in clang nginx-light imagemagick xdotool python3-aiosmtpd lintian; do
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

# ./run --deb refuses a placeholder, in one line naming it, before building.
# quotes host | gateway | what the line must say ("" for none)
while IFS='|' read -r host gateway expected; do
  cache "$host" "$gateway"
  said=$(brevano_refuse_placeholders "$dir" 2>&1) && refused=no || refused=yes
  if [ -z "$expected" ]; then
    [ $refused = no ] && [ -z "$said" ] || fail "refused real values: $said"
    continue
  fi
  [ $refused = yes ] || fail "packaged the placeholder in: $expected"
  [ "$(wc -l <<<"$said")" -eq 1 ] || fail "not one line: $said"
  grep -qF -- "$expected" <<<"$said" || fail "'$expected' missing in: $said"
done <<'EOF_CASES'
quotes.example.com|sms.operator.example|
localhost:8080|sms.operator.example|the quotes host 'localhost:8080' is a placeholder; give it as in 'BREVANO_QUOTES_HOST=quotes.example.com ./run --deb'
quotes.example.com|sms.example.invalid|the gateway domain 'sms.example.invalid' is a placeholder; give it as in 'BREVANO_SMS_GATEWAY=
localhost:8080|sms.example.invalid|are placeholders; give them as in 'BREVANO_QUOTES_HOST=quotes.example.com BREVANO_SMS_GATEWAY=sms.operator.example ./run --deb'
EOF_CASES

# ./run --deb takes the values ./run kept in build/, unless the environment
# gives them; a placeholder kept there is not taken.
kept() { # quotes host, gateway, then VAR=value... for the environment
  cache "$1" "$2"
  printf 'BREVANO_HOME_PAGE:STRING=http://home.example\n' >>"$dir/CMakeCache.txt"
  shift 2
  env -u BREVANO_QUOTES_HOST -u BREVANO_SMS_GATEWAY -u BREVANO_HOME_PAGE "$@" bash -c '
    . "$1/tools/setup.sh"; brevano_take_kept_values "$2"
    echo "${BREVANO_QUOTES_HOST:-unset} ${BREVANO_SMS_GATEWAY:-unset} ${BREVANO_HOME_PAGE:-unset}"' sh "$BREVANO_ROOT" "$dir"
}
got=$(kept quotes.kept.example sms.kept.example)
[ "$got" = "quotes.kept.example sms.kept.example http://home.example" ] || fail "kept values not taken: $got"
got=$(kept quotes.kept.example sms.kept.example BREVANO_QUOTES_HOST=quotes.given.example)
[ "$got" = "quotes.given.example sms.kept.example http://home.example" ] || fail "a given value lost to a kept one: $got"
got=$(kept localhost:8080 sms.kept.example)
[ "$got" = "unset sms.kept.example http://home.example" ] || fail "a kept placeholder taken: $got"

# Neither root nor sudo (a Debian installed with a root password): one line
# saying what to run as root, and nothing installed.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
elif [ "$(id -u)" -ne 0 ]; then
  as_user=()
else
  as_user=(skip)
fi
if [ "${as_user[0]:-}" = skip ]; then
  echo "SKIP: no way to run the install step as an ordinary user here"
else
  # The step runs from a copy readable by that user: the clone may sit in a
  # folder only root can read (/root, a mktemp -d folder).
  fake=$(mktemp -d)
  chmod 755 "$fake"
  mkdir -p "$fake/tools" "$fake/bin"
  cp "$BREVANO_ROOT/tools/setup.sh" "$fake/tools/"
  printf '[run]\nbrevano-no-such-package\n' >"$fake/tools/packages"
  chmod -R a+rX "$fake"
  # Every tool the step uses, but no sudo.
  for tool in awk dpkg dpkg-query sed id; do ln -s "$(command -v $tool)" "$fake/bin/$tool"; done
  said=$(cd / && "${as_user[@]}" env HOME="$fake" PATH="$fake/bin" BREVANO_ROOT="$fake" \
    BREVANO_SMS_GATEWAY='sms.operator example' "$BASH" -c '
    . "$BREVANO_ROOT/tools/setup.sh"; brevano_install_packages run' ./run --check 2>&1) &&
    fail "the install step passed without root or sudo"
  [ "$(wc -l <<<"$said")" -eq 1 ] || fail "not one line: $said"
  grep -qF "su -c 'apt-get install -y --no-install-recommends brevano-no-such-package'" <<<"$said" ||
    fail "no su line: $said"
  # The command to give again is the one typed, build values and options kept.
  grep -qF 'then BREVANO_SMS_GATEWAY=sms.operator\ example ./run --check again' <<<"$said" ||
    fail "does not say to start the same command again: $said"
  rm -rf "$fake"
fi

[ $failed -eq 0 ] && echo "setup ok"
exit $failed
