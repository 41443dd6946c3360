#!/bin/sh
# Runs a command in a network namespace of its own with only a loopback
# interface, so that a test may listen on a fixed port (the quotes host the
# program was built with) without meeting anything else on this machine.
# Exits 77 (a skipped test) when the system allows no such namespace.
#   in_netns.sh COMMAND [ARG...]
# Others need a user namespace for it; root needs none, and may not make one
# inside a chroot.
own=-rn
[ "$(id -u)" = 0 ] && own=-n
if ! unshare $own true 2>/dev/null; then
  echo "in_netns.sh: this system allows no private network namespace (unshare $own); skipped" >&2
  exit 77
fi
exec unshare $own sh -c 'ip link set lo up && exec "$@"' sh "$@"
