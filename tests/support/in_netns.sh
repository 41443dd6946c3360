#!/bin/sh
# Runs a command in a network namespace of its own with only a loopback
# interface, so that a test may listen on a fixed port (the quotes host the
# program was built with) without meeting anything else on this machine.
# Exits 77 (a skipped test) when the system allows no such namespace.
#   in_netns.sh COMMAND [ARG...]
if ! unshare -rn true 2>/dev/null; then
  echo "in_netns.sh: this system allows no private network namespace (unshare -rn); skipped" >&2
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
