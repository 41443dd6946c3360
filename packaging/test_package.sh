#!/usr/bin/env bash
# Builds the Debian package in its own Release build directory and checks it:
# exactly the expected files, Depends worked out, binaries stripped, the build
# values passed in, and no lintian error.
#   test_package.sh SOURCE_DIR BUILD_DIR [COMPILER_LAUNCHER]
set -euo pipefail
src=$1 build=$2 launcher=${3:-}
fail() { echo "package: $*" >&2; exit 1; }

args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
      -DBREVANO_BUILD_TESTS=OFF -DBREVANO_BUILD_BENCH=OFF
      -DBREVANO_QUOTES_HOST=quotes.packager.example -DBREVANO_SMS_GATEWAY=sms.packager.example)
[ -n "$launcher" ] && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
cmake -S "$src" -B "$build" "${args[@]}" >"$build.log" 2>&1 || { tail -20 "$build.log"; fail "configure failed"; }
cmake --build "$build" -j "$(nproc)" --target brevano brevano-check brevano-relay brevano_docs >>"$build.log" 2>&1 ||
  { tail -20 "$build.log"; fail "build failed"; }
rm -f "$build"/brevano_*.deb
(cd "$build" && cpack -G DEB >>"$build.log" 2>&1) || { tail -20 "$build.log"; fail "cpack failed"; }
deb=$(ls "$build"/brevano_*.deb)
echo "built $deb"

expected="./usr/bin/brevano
./usr/bin/brevano-check
./usr/bin/brevano-relay
./usr/lib/systemd/user/brevano-relay.service
./usr/share/applications/brevano.desktop
./usr/share/doc/brevano/changelog.gz
./usr/share/doc/brevano/copyright
./usr/share/doc/brevano/examples/data.dat
./usr/share/icons/hicolor/48x48/apps/brevano.png
./usr/share/man/man1/brevano-check.1.gz
./usr/share/man/man1/brevano-relay.1.gz
./usr/share/man/man1/brevano.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$actual" = "$expected" ] || { diff <(echo "$expected") <(echo "$actual") >&2 || true; fail "unexpected file list"; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libqt6core6 libqt6network6 libqt6widgets6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done

x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
dpkg-deb -x "$deb" "$x"
for exe in brevano brevano-check brevano-relay; do
  readelf -S "$x/usr/bin/$exe" | grep -q '\.symtab' && fail "$exe is not stripped"
done
# Both take the values from the same relay library, built once.
values=$("$x/usr/bin/brevano-check" --version)
grep -qx 'quotes page: http://quotes.packager.example/notowania/ind_warset.shtml' <<<"$values" ||
  fail "brevano-check lacks the packager's quotes host: $values"
grep -qx 'gateway domain: sms.packager.example' <<<"$values" || fail "brevano-check lacks the packager's gateway domain: $values"
relay=$("$x/usr/bin/brevano-relay" --version)
grep -qx 'quotes page: http://quotes.packager.example/notowania/ind_warset.shtml' <<<"$relay" ||
  fail "brevano-relay lacks the packager's quotes host: $relay"
grep -q '^ExecStart=/usr/bin/brevano-relay$' "$x/usr/lib/systemd/user/brevano-relay.service" ||
  fail "the user service does not start /usr/bin/brevano-relay"

lintian --tag-display-limit 0 --fail-on error "$deb" || fail "lintian reports errors"
echo "package ok"
