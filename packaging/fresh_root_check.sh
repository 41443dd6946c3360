#!/usr/bin/env bash
# What a new user meets on a bare Debian 12, tried on freshly bootstrapped
# roots (nothing but the base system). Run by hand, as root, on a Debian
# machine with debootstrap, the [test] packages and Debian's archive in reach;
# it takes a quarter of an hour and more, so ./test does not run it.
#   packaging/fresh_root_check.sh WORK_DIR [BASE_ROOT]
# BASE_ROOT is a root that `debootstrap bookworm DIR` made and nothing touched
# since; without it one is made in WORK_DIR/base. Each step below works on a
# copy of it:
#   1. root "build": apt installs git, git clones this commit, and the first
#      ./run installs and builds (timed); loopback quotes and SMTP servers run
#      on this machine, the SMTP one with STARTTLS and a certificate from a
#      test CA that is then put into the root's system store; ./run --check
#      must pass against them, and must say that no certificates are
#      installed while /etc/ssl/certs is moved away; later ./run starts are
#      timed; ./run --deb makes the package;
#   2. root "install": `apt install ./brevano_*.deb` on another fresh copy,
#      then brevano-check --version and brevano --version there;
#   3. readelf on the installed binaries and lintian on the package.
# The servers listen on 127.0.0.1 only and stop with the script; every mount
# is undone on the way out.
set -euo pipefail
work=$(realpath -m "${1:?usage: fresh_root_check.sh WORK_DIR [BASE_ROOT]}")
base=${2:-$work/base}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$work"
say() { printf '== %s\n' "$*"; }
fail() { printf 'fresh root: %s\n' "$*" >&2; exit 1; }

mounts=() pids=()
cleanup() {
  local i
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done
}
trap cleanup EXIT

if [ ! -x "$base/bin/bash" ]; then
  say "debootstrap bookworm into $base"
  debootstrap bookworm "$base" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see $work/debootstrap.log"
fi

# fresh_root NAME: a new copy of the base root, ready to chroot into, in $root.
fresh_root() {
  root="$work/$1"
  rm -rf "$root"
  cp -a "$base" "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Nothing the packages bring starts a service in here.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  mount --bind /dev "$root/dev" && mounts+=("$root/dev")
  mount --bind /dev/pts "$root/dev/pts" && mounts+=("$root/dev/pts")
  mount -t proc proc "$root/proc" && mounts+=("$root/proc")
}
# in ROOT COMMAND: runs COMMAND with bash in ROOT, as a log-in shell of root
# would, with no display.
in_root() {
  chroot "$1" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "$2"
}

say "the commit to try: $(git -C "$src" rev-parse --short HEAD)"
rm -rf "$work/brevano.git"
git clone -q --bare "$src" "$work/brevano.git"

# ---- 1. build root ----
fresh_root build; a=$root
cp -a "$work/brevano.git" "$a/srv/brevano.git"
say "the README's first lines in $a"
in_root "$a" 'apt-get update -q >/dev/null && apt-get install -y -q git >/dev/null && git clone -q /srv/brevano.git ~/src/brevano' ||
  fail "installing git and cloning failed"

# Loopback servers on this machine, which the root shares the network with.
tls="$work/tls"
rm -rf "$tls"
"$src/tests/support/make_test_ca.sh" "$tls"
/usr/bin/python3 "$src/tools/demo/quotes_server.py" "$work/quotes.port" >"$work/quotes.log" 2>&1 & pids+=($!)
/usr/bin/python3 "$src/tools/demo/smtp_sink.py" "$work/smtp.port" "$work/mail" "$tls/server.pem" "$tls/server.key" me secret \
  >"$work/smtp.log" 2>&1 & pids+=($!)
for f in quotes.port smtp.port; do
  for _ in $(seq 50); do [ -s "$work/$f" ] && break; sleep 0.1; done
  [ -s "$work/$f" ] || fail "the server writing $f did not start"
done
quotes_port=$(<"$work/quotes.port") smtp_port=$(<"$work/smtp.port")
values="BREVANO_QUOTES_HOST=127.0.0.1:$quotes_port BREVANO_SMS_GATEWAY=sms.fresh.test"
printf 'Settings\r\n\r\nPhone number:\r\n600123456789\r\n\r\nInterval:\r\n600000\r\n\r\nSender:\r\nme@fresh.test\r\n\r\nSMTP server:\r\nlocalhost:%s\r\n\r\nUser:\r\nme\r\n\r\nPassword:\r\nsecret\r\n' \
  "$smtp_port" >"$a/root/data.dat"
chmod 600 "$a/root/data.dat"

say "first ./run (installs the [run] packages and builds)"
start=$(date +%s%N)
in_root "$a" "cd ~ && $values ~/src/brevano/run" >"$work/first-run.log" 2>&1 || true
first=$((($(date +%s%N) - start) / 1000000))
grep -q 'No display to show the window on' "$work/first-run.log" ||
  { tail -n 30 "$work/first-run.log"; fail "the first ./run did not get as far as the program"; }
echo "first ./run: $first ms"

in_root "$a" 'test -s /etc/ssl/certs/ca-certificates.crt' || fail "./run brought no trusted certificates"
cp "$tls/ca.pem" "$a/usr/local/share/ca-certificates/brevano-fresh-test.crt"
in_root "$a" 'update-ca-certificates >/dev/null'

say "./run --check against the loopback servers, the test CA in the system store"
in_root "$a" "cd ~ && ~/src/brevano/run --check" >"$work/check.log" 2>&1 || { cat "$work/check.log"; fail "./run --check failed"; }
grep -q '^      TLS             yes: subject localhost, issuer Brevano Test CA' "$work/check.log" ||
  { cat "$work/check.log"; fail "the check did not talk TLS"; }
grep -A3 'Talking to the SMTP' "$work/check.log"
tail -n 1 "$work/check.log"

say "brevano-check with the system's trusted certificates taken away"
in_root "$a" 'mv /etc/ssl/certs /etc/ssl/certs.away; cd ~ && ~/src/brevano/build/brevano-check; mv /etc/ssl/certs.away /etc/ssl/certs' \
  >"$work/no-store.log" 2>&1 || true
grep -F 'this system has no trusted certificates at all' "$work/no-store.log" ||
  { cat "$work/no-store.log"; fail "the check did not say that no certificates are installed"; }

say "five later ./run starts, nothing changed"
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  in_root "$a" "cd ~ && ~/src/brevano/run" >/dev/null 2>&1 || true
  echo "later ./run: $((($(date +%s%N) - start) / 1000000)) ms"
done

say "./run --deb"
in_root "$a" "cd ~/src/brevano && $values ./run --deb" >"$work/deb.log" 2>&1 || { tail -n 20 "$work/deb.log"; fail "./run --deb failed"; }
deb_in_root=$(tail -n 1 "$work/deb.log")
deb="$work/$(basename "$deb_in_root")"
cp "$a$deb_in_root" "$deb"
echo "$deb"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

# ---- 2. install root ----
fresh_root install; b=$root
cp "$deb" "$b/root/"
say "apt install ./$(basename "$deb") in $b"
in_root "$b" "apt-get update -q >/dev/null && cd ~ && apt-get install -y -q ./$(basename "$deb")" >"$work/install.log" 2>&1 ||
  { tail -n 20 "$work/install.log"; fail "the package did not install"; }
in_root "$b" 'brevano-check --version && brevano --version && { brevano; echo "brevano without a display: exit $?"; }' ||
  fail "the installed commands did not run"

# ---- 3. the installed binaries ----
say "readelf on the installed binaries"
for exe in brevano brevano-check; do
  f="$b/usr/bin/$exe"
  printf '%s: %s; %s; %s; fortified calls: %s\n' "$exe" \
    "$(readelf -h "$f" | sed -n 's/^ *Type: *//p')" \
    "$(readelf -d "$f" | grep -o 'Flags: .*')" \
    "$(readelf -lW "$f" | grep -c GNU_RELRO) GNU_RELRO segment" \
    "$(readelf --dyn-syms -W "$f" | grep -oE '__[a-z0-9_]+_chk' | sort -u | tr '\n' ' ')"
done
say "lintian"
lintian -I --show-overrides --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' || true
say "done"
