#!/usr/bin/env bash
# Makes the Debian package the way `./run --deb` does, in its own Release build
# directory, and checks it: exactly the expected files, Depends worked out and
# the run-time ones added, binaries stripped and hardened, the build values
# passed in, the AppStream metadata clean, and no lintian error nor hardening
# tag.
#   test_package.sh SOURCE_DIR BUILD_DIR [COMPILER_LAUNCHER]
set -euo pipefail
BREVANO_ROOT=$1 build=$2 launcher=${3:-}
fail() { echo "package: $*" >&2; exit 1; }
. "$BREVANO_ROOT/tools/setup.sh"

args=()
[ -n "$launcher" ] && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
out=$(BREVANO_QUOTES_HOST=quotes.packager.example BREVANO_SMS_GATEWAY=sms.packager.example \
      brevano_make_deb "$(dpkg --print-architecture)" "$build" "${args[@]}") || fail "making the package failed"
deb=$(tail -n 1 <<<"$out")
[ -f "$deb" ] || fail "the last line is not the package's path: $out"
echo "built $deb"

expected="$(sort <<EOF
./usr/bin/brevano
./usr/bin/brevano-check
./usr/bin/brevano-relay
./usr/lib/systemd/user/brevano-relay.service
./usr/share/applications/io.github.orvik.brevano.desktop
./usr/share/doc/brevano/changelog.gz
./usr/share/doc/brevano/copyright
./usr/share/doc/brevano/examples/data.dat
./usr/share/icons/hicolor/48x48/apps/brevano.png
./usr/share/man/man1/brevano-check.1.gz
./usr/share/man/man1/brevano-relay.1.gz
./usr/share/man/man1/brevano.1.gz
./usr/share/metainfo/io.github.orvik.brevano.metainfo.xml
EOF
)"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual") >&2 || true; fail "unexpected file list"; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Debian 13 renamed most libraries for the 64-bit time_t (libqt6core6t64).
for lib in ca-certificates libc6 libqt6core6 libqt6network6 libqt6widgets6 libqcoro6core0; do
  grep -qE "(^|, )$lib(t64)?( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done
# Which Debian release it is for, in its version.
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
version=$(dpkg-deb -f "$deb" Version)
echo "Version: $version"
if [ -n "$release" ]; then
  [[ $version == *+deb$release ]] || fail "the version $version does not name Debian $release"
  [[ $deb == *+deb${release}_*.deb ]] || fail "the file name $deb does not name Debian $release"
fi

x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
dpkg-deb -x "$deb" "$x"
for exe in brevano brevano-check brevano-relay; do
  f="$x/usr/bin/$exe"
  # Read whole first: grep -q quits at its first match, and under pipefail
  # the writer's SIGPIPE would fail the check.
  sections=$(readelf -S "$f") dynamic=$(readelf -d "$f") segments=$(readelf -lW "$f") symbols=$(readelf --dyn-syms -W "$f")
  grep -q '\.symtab' <<<"$sections" && fail "$exe is not stripped"
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$exe is not position-independent"
  grep -qE 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || fail "$exe binds lazily"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$exe has no RELRO segment"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$exe has no stack protector"
done
# The window starts from the package and keeps running.
run=$(mktemp -d)
mkdir -m 700 "$run/runtime"
cp "$x/usr/share/doc/brevano/examples/data.dat" "$run/"
said=$(cd "$run" && env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$run/runtime" \
       timeout 3 "$x/usr/bin/brevano" 2>&1) && fail "brevano ended by itself: $said"
rm -rf "$run"
# Both take the values from the same relay library, built once.
values=$("$x/usr/bin/brevano-check" --version)
grep -qx 'quotes page: http://quotes.packager.example/notowania/ind_warset.shtml' <<<"$values" ||
  fail "brevano-check lacks the packager's quotes host: $values"
grep -qx 'gateway domain: sms.packager.example' <<<"$values" || fail "brevano-check lacks the packager's gateway domain: $values"
relay=$("$x/usr/bin/brevano-relay" --version)
grep -qx 'quotes page: http://quotes.packager.example/notowania/ind_warset.shtml' <<<"$relay" ||
  fail "brevano-relay lacks the packager's quotes host: $relay"
# What a software centre reads: the metainfo and the menu entry it names.
tree=$(appstreamcli validate-tree --no-net --pedantic "$x" 2>&1) || fail "appstreamcli finds faults: $tree"
grep -qE '^ *[EW]: ' <<<"$tree" && fail "appstreamcli has warnings: $tree"
grep -q '^ExecStart=/usr/bin/brevano-relay$' "$x/usr/lib/systemd/user/brevano-relay.service" ||
  fail "the user service does not start /usr/bin/brevano-relay"
grep -qx 'gateway domain: sms.packager.example' <<<"$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$x/usr/bin/brevano" --version)" ||
  fail "brevano --version lacks the packager's gateway domain"

tags=$(lintian -I --tag-display-limit 0 --fail-on error "$deb" 2>&1) || { echo "$tags" >&2; fail "lintian reports errors"; }
echo "$tags"
grep -q 'hardening-' <<<"$tags" && fail "lintian finds a hardening flag missing"
echo "package ok"
