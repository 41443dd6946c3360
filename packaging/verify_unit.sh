#!/bin/sh
# Checks the relay's unit file with systemd-analyze verify, which must say
# nothing at all (it reports unknown keys and bad values as warnings only).
# ExecStart is pointed at the relay just built, which must exist.
#   verify_unit.sh UNIT RELAY_EXECUTABLE
set -eu
unit=$1 relay=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime" "$work/brevano"
sed "s|^ExecStart=.*|ExecStart=$relay|" "$unit" >"$work/brevano-relay.service"
out=$(cd "$work" && HOME="$work" XDG_RUNTIME_DIR="$work/runtime" \
  systemd-analyze --user verify --man=no ./brevano-relay.service 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
grep -q '^ExecStart=/' "$unit" || { echo "ExecStart is not an absolute path"; exit 1; }
echo "systemd-analyze verify: clean"
