#!/usr/bin/env bash
# The README followed on a freshly bootstrapped Debian root (minbase: nothing
# but the base system) by an ordinary user without sudo, as on a Debian
# installed with a root password:
#   1. root installs git (the README's first line); the user clones this
#      commit into ~/src/brevano and makes ~/brevano with a data.dat;
#   2. ./run --check with the two build values stops at its su -c line; root
#      runs that line, the test CA goes into the root's system store, and the
#      command the line names is run again: it must pass against loopback
#      quotes and SMTP servers (STARTTLS, a login);
#   3. ./run --version, then ./run itself (offscreen) must keep running;
#   4. ./run --deb (through its own su -c line); root installs that package
#      with apt; the installed brevano-check passes, and --send delivers one
#      message to the sink;
#   5. ./test --quick (through its su -c line), unless --no-quick; then
#      that release's lintian on the package, and every other suite of the
#      user's build (real servers, X, Wayland compositors, AT-SPI, Orca, the
#      package), run by root, since most make namespaces of their own.
# Nothing but what the README says is done as root. Run as root on a Debian
# machine with debootstrap and Debian's archive in reach; ./test runs it for
# the Debian release this machine is not.
#   tools/fresh_root.sh SUITE WORK_DIR [--no-quick]
# The servers listen on 127.0.0.1 only and stop with the script; every mount
# is undone on the way out. WORK_DIR keeps the logs. BREVANO_FRESH_BASE names a
# root that debootstrap made and nothing touched since, to copy instead.
set -euo pipefail
suite=${1:?usage: fresh_root.sh SUITE WORK_DIR [--no-quick]}
work=$(realpath -m "${2:?usage: fresh_root.sh SUITE WORK_DIR [--no-quick]}")
quick=yes
[ "${3:-}" = --no-quick ] && quick=no
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
root=$work/root
user=ada
say() { printf '== %s: %s\n' "$suite" "$*"; }
fail() { printf 'fresh %s root: %s\n' "$suite" "$*" >&2; exit 1; }
started=$(date +%s) step=$(date +%s)
took() {
  local now; now=$(date +%s)
  printf '   (this step %d s, %d s so far)\n' $((now - step)) $((now - started))
  step=$now
}

mounts=() pids=()
cleanup() {
  local i
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done
}
trap cleanup EXIT

# A root left by an earlier run may still have mounts inside.
if [ -d "$root" ]; then
  for m in dev/pts dev proc sys; do umount -l "$root/$m" 2>/dev/null || true; done
fi
rm -rf "$work"
mkdir -p "$work"
if [ -n "${BREVANO_FRESH_BASE:-}" ]; then
  say "a copy of $BREVANO_FRESH_BASE"
  cp -a "$BREVANO_FRESH_BASE" "$root"
else
  say "debootstrap --variant=minbase into $root"
fi
for attempt in 1 2; do
  [ -x "$root/bin/bash" ] && break
  debootstrap --variant=minbase "$suite" "$root" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 && break
  [ $attempt = 2 ] && fail "debootstrap failed twice; see $work/debootstrap.log"
  rm -rf "$root"
done
took
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Nothing the packages bring starts a service in here.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The root is a mount of its own, or unshare -m in it is refused.
mount --bind "$root" "$root" && mounts+=("$root")
mount --bind /dev "$root/dev" && mounts+=("$root/dev")
mount --bind /dev/pts "$root/dev/pts" && mounts+=("$root/dev/pts")
mount -t proc proc "$root/proc" && mounts+=("$root/proc")
mount -t sysfs -o ro sysfs "$root/sys" && mounts+=("$root/sys")

# as_root COMMAND / as_user COMMAND: bash in the root, as a log-in shell of
# that user would have it: no display, no locale set. The user works in
# ~/brevano, or in the folder named by $where.
as_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}
as_user() {
  chroot --userspec=$user:$user "$root" /usr/bin/env -i HOME=/home/$user USER=$user LOGNAME=$user TERM=dumb \
    PATH=/usr/local/bin:/usr/bin:/bin /bin/bash -c "cd ${where:-~/brevano} 2>/dev/null || cd; $1"
}
# as_told COMMAND LOG [ROOT_AFTER]: the user runs COMMAND; where it stops at
# its su -c line, root runs that line (then ROOT_AFTER) and the user runs the
# command the line names, exactly as printed.
as_told() {
  local cmd=$1 log=$2 after=${3:-} line su again
  as_user "$cmd" >"$log" 2>&1 && return 0
  line=$(grep -F "su -c '" "$log" | tail -n 1) || { tail -n 30 "$log" >&2; return 1; }
  su=$(sed -n "s/.*su -c '\([^']*\)'  with the root password, then .*/\1/p" <<<"$line")
  again=$(sed -n "s/.* with the root password, then \(.*\) again\.$/\1/p" <<<"$line")
  [ -n "$su" ] && [ -n "$again" ] || fail "no command in: $line"
  say "the su line said to run: $su; then: $again"
  as_root "su -c '$su'" >"$log.root" 2>&1 || { tail -n 30 "$log.root" >&2; fail "the su -c line failed"; }
  [ -z "$after" ] || as_root "$after" >>"$log.root" 2>&1
  as_user "$again" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
}

say "the README's first lines"
as_root "apt-get update -q >/dev/null && apt-get install -y -q git >/dev/null" || fail "installing git failed"
as_root "useradd -m -s /bin/bash $user"
git clone -q --bare "$src" "$root/srv/brevano.git"
# git reads no repository of another owner.
as_root "chown -R $user: /srv/brevano.git"
as_user 'git clone -q /srv/brevano.git ~/src/brevano && mkdir -p ~/brevano && cp ~/src/brevano/examples/data.dat ~/brevano/ && chmod 600 ~/brevano/data.dat' ||
  fail "cloning failed"
say "the commit: $(as_user 'git -C ~/src/brevano log -1 --format="%h %s"')"

# Loopback servers on this machine, which the root shares the network with.
tls=$work/tls mail=$work/mail
mkdir -p "$mail"
"$src/tests/support/make_test_ca.sh" "$tls" >/dev/null
/usr/bin/python3 "$src/tools/demo/quotes_server.py" "$work/quotes.port" >"$work/quotes.log" 2>&1 & pids+=($!)
/usr/bin/python3 "$src/tools/demo/smtp_sink.py" "$work/smtp.port" "$mail" "$tls/server.pem" "$tls/server.key" me secret \
  >"$work/smtp.log" 2>&1 & pids+=($!)
for f in quotes.port smtp.port; do
  for _ in $(seq 100); do [ -s "$work/$f" ] && break; sleep 0.1; done
  [ -s "$work/$f" ] || fail "the server writing $f did not start"
done
quotes_port=$(<"$work/quotes.port") smtp_port=$(<"$work/smtp.port")
# data.dat as the user edits it: the example's lines, the values made ours.
printf 'Settings\r\n\r\nPhone number:\r\n600123456789\r\n\r\nInterval:\r\n600000\r\n\r\nSender:\r\nme@fresh.test\r\n\r\nSMTP server:\r\nlocalhost:%s\r\n\r\nUser:\r\nme\r\n\r\nPassword:\r\nsecret\r\n' \
  "$smtp_port" >"$root/home/$user/brevano/data.dat"
values="BREVANO_QUOTES_HOST=127.0.0.1:$quotes_port BREVANO_SMS_GATEWAY=sms.fresh.test"
cp "$tls/ca.pem" "$root/srv/brevano-test-ca.crt"
trust='cp /srv/brevano-test-ca.crt /usr/local/share/ca-certificates/ && update-ca-certificates >/dev/null'

say "$values ~/src/brevano/run --check"
as_told "$values ~/src/brevano/run --check" "$work/check.log" "$trust" || fail "./run --check failed"
grep -q '^      TLS             yes: subject localhost, issuer Brevano Test CA' "$work/check.log" ||
  { cat "$work/check.log"; fail "the check did not talk TLS"; }
grep -q 'Detected locale' "$work/check.log" && fail "Qt complained of the locale: $(grep -A1 'Detected locale' "$work/check.log")"
tail -n 1 "$work/check.log"
took

say "~/src/brevano/run --version, then ~/src/brevano/run offscreen"
as_user '~/src/brevano/run --version' >"$work/version.log" 2>&1 || { cat "$work/version.log"; fail "./run --version failed"; }
grep -q 'sms.fresh.test' "$work/version.log" || { cat "$work/version.log"; fail "the build values were not kept"; }
rc=0
as_user 'QT_QPA_PLATFORM=offscreen timeout 5 ~/src/brevano/run' >"$work/window.log" 2>&1 || rc=$?
[ $rc = 124 ] || { cat "$work/window.log"; fail "the window ended by itself (status $rc)"; }
grep -q 'Detected locale' "$work/window.log" && { cat "$work/window.log"; fail "Qt complained of the locale"; }
t0=$(date +%s%N)
as_user '~/src/brevano/run --version' >/dev/null 2>&1 || fail "a later ./run --version failed"
say "a later ./run --version, nothing changed: $((($(date +%s%N) - t0) / 1000000)) ms"
took

say "~/src/brevano/run --deb"
where='~/src/brevano' as_told './run --deb' "$work/deb.log" || fail "./run --deb failed"
deb=$(tail -n 1 "$work/deb.log")
[ -f "$root$deb" ] || { cat "$work/deb.log"; fail "no package at $deb"; }
say "$(basename "$deb"); Depends: $(dpkg-deb -f "$root$deb" Depends)"
cp "$root$deb" "$work/"
took

say "apt install the package, then brevano-check and brevano-check --send from it"
as_root "apt-get install -y -q $deb" >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log"; fail "the package did not install"; }
as_user 'brevano-check' >"$work/installed-check.log" 2>&1 || { cat "$work/installed-check.log"; fail "the installed brevano-check failed"; }
tail -n 1 "$work/installed-check.log"
as_user 'brevano-check --send' >"$work/installed-send.log" 2>&1 || { cat "$work/installed-send.log"; fail "brevano-check --send failed"; }
sent=$(ls "$mail"/*.eml 2>/dev/null | wc -l)
[ "$sent" = 1 ] || fail "the sink holds $sent messages, not 1"
grep -q '^RCPT TO:<600123456789@sms.fresh.test>$' "$mail"/1.eml || { cat "$mail"/1.eml; fail "the message went elsewhere"; }
grep -q '^Subject: WIG20RT' "$mail"/1.eml || fail "the message has not the subject WIG20RT"
took

if [ $quick = yes ]; then
  say "~/src/brevano/test --quick"
  where='~/src/brevano' as_told './test --quick' "$work/quick.log" || { tail -n 60 "$work/quick.log"; fail "./test --quick failed"; }
  grep -E 'tests passed|tests failed' "$work/quick.log" | tail -n 1
  took
  say "lintian $(basename "$deb")"
  as_user "lintian --fail-on error,warning $deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian finds fault"; }
  cat "$work/lintian.log"
  took
  say "the other suites"
  where='~/src/brevano' as_user 'cmake --build build' >"$work/suites-build.log" 2>&1 ||
    { tail -n 30 "$work/suites-build.log"; fail "building the other suites failed"; }
  # Root's git reads the user's clone (as its work tree and as a repository
  # to clone from), for the reproducibility check.
  as_root "git config --global --add safe.directory '*'"
  as_root "cd /home/$user/src/brevano/build && ctest --output-on-failure -j \$(nproc) -LE quick" \
    >"$work/suites.log" 2>&1 || { tail -n 80 "$work/suites.log"; fail "a suite failed"; }
  grep -E 'tests passed|tests failed' "$work/suites.log" | tail -n 1
  grep -A20 'did not run' "$work/suites.log" || true
  took
fi
say "done"
