#!/bin/sh
# Runs a systemd user manager of a test's own, for as long as it runs, and
# leaves nothing behind: its units, runtime folder and home all lie in BASE
# (BASE/home, BASE/config, BASE/run, ...), it sees a private /run, and it
# lives in a cgroup made for it and removed after it, seen through a cgroup
# namespace of its own. A manager that finds itself at the top of the
# machine's cgroup tree moves every process it finds there into its own
# init.scope, so it must never see the real tree.
#   user_manager.sh BASE     (SIGTERM: the manager stops its units and ends)
#   user_manager.sh --check  (whether one can run here; starts nothing)
# Exits 77 with the reason when no such manager can run on this machine.
set -eu
base=$1
skip() { echo "skipped: $*" >&2; exit 77; }

systemd=/lib/systemd/systemd
[ -x $systemd ] || skip "no $systemd (Debian's systemd package)"
[ "$(id -u)" = 0 ] || skip "a private user manager needs root here, for its own cgroup and mounts"
for tool in unshare systemctl; do
  command -v $tool >/dev/null || skip "no $tool"
done
# The unified cgroup hierarchy: all of /sys/fs/cgroup, or its unified part.
cgroot=
for dir in /sys/fs/cgroup /sys/fs/cgroup/unified; do
  [ "$(stat -fc %T $dir 2>/dev/null)" = cgroup2fs ] && { cgroot=$dir; break; }
done
[ -n "$cgroot" ] || skip "no cgroup2 hierarchy under /sys/fs/cgroup"
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
cg=$cgroot${own%/}/brevano-user-manager.$$
mkdir "$cg" 2>/dev/null || skip "cannot make a cgroup under $cgroot$own"
if [ "$base" = --check ]; then
  rmdir "$cg"
  exit 0
fi

# Ends whatever is left in the cgroup, then removes it, depth first.
cleanup() {
  trap - EXIT
  # Nothing stops this halfway: not a second signal, nor a test that went
  # away from the other end of the output.
  trap '' INT TERM HUP PIPE
  exec >/dev/null 2>&1
  if [ -n "${pid:-}" ] && kill -TERM "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || true
  fi
  if [ -e "$cg/cgroup.kill" ]; then
    echo 1 >"$cg/cgroup.kill" 2>/dev/null || true
  else
    find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  fi
  i=0
  while [ $i -lt 50 ] && ! find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
}
trap cleanup EXIT
trap 'exit 0' INT TERM

mkdir -p -m 700 "$base/run"
mkdir -p "$base/home" "$base/config/systemd/user" "$base/data" "$base/state" "$base/cache"
# Its first target wants nothing: the sockets this machine enables for its
# users (dbus, gpg-agent, ...) are none of the test's business.
printf '[Unit]\nDescription=Nothing but what a test starts\n' >"$base/config/systemd/user/brevano-test.target"
# The manager's process alone goes into the new cgroup (this shell stays out,
# so that it can remove it), and unshare makes it the namespace's root.
sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cg" \
  unshare -m -C --propagation private sh -c '
    # sd_booted(): the manager wants to see a booted systemd, on a /run of its own.
    mount -t tmpfs -o mode=755 tmpfs /run && mkdir -p /run/systemd/system &&
    # What a booted systemd leaves there for its sandboxes to mask paths with.
    mkdir -p /run/systemd/inaccessible && cd /run/systemd/inaccessible &&
    mkdir -m 0 dir && : >reg && chmod 0 reg && mknod -m 0 chr c 0 0 && mknod -m 0 blk b 0 0 &&
    mkfifo -m 0 fifo && cd / &&
    mount -t cgroup2 cgroup2 /sys/fs/cgroup &&
    # It writes its own log to /dev/console: to BASE/manager.log instead.
    : >"$1/manager.log" && mount --bind "$1/manager.log" /dev/console &&
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$1/home" USER=root LANG=C.UTF-8 \
      XDG_RUNTIME_DIR="$1/run" XDG_CONFIG_HOME="$1/config" XDG_DATA_HOME="$1/data" \
      XDG_STATE_HOME="$1/state" XDG_CACHE_HOME="$1/cache" XDG_CONFIG_DIRS=/nonexistent XDG_DATA_DIRS=/nonexistent \
      SYSTEMD_LOG_TARGET=console SYSTEMD_LOG_LEVEL=${SYSTEMD_LOG_LEVEL:-notice} "$2" --user --unit=brevano-test.target' sh "$base" "$systemd" &
pid=$!
wait "$pid"
