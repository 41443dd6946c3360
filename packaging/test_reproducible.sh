#!/usr/bin/env bash
# Two packages made as a user makes them (./run --deb) from clean clones of
# the same commit in two folders of different names and lengths: byte for byte
# the same, and no build folder named in any file. Where they differ,
# diffoscope says what differs. Builds twice from nothing: minutes, not seconds.
#   test_reproducible.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$1 work=$2
fail() { echo "reproducible: $*" >&2; exit 1; }
git -C "$src" rev-parse --verify -q HEAD >/dev/null || { echo "not a git checkout; skipped"; exit 77; }
commit=$(git -C "$src" rev-parse HEAD)
[ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ] ||
  echo "note: changes not committed are not in the packages compared; they are made from $commit"
rm -rf "$work"
mkdir -p "$work"
debs=()
for place in one/brevano another/folder/of/a/longer/name/brevano-src; do
  dir=$work/$place
  git clone -q --no-hardlinks "$src" "$dir" && git -C "$dir" checkout -q --detach "$commit" ||
    fail "cannot clone $src into $dir"
  log=$work/$(basename "$(dirname "$dir")").log
  start=$(date +%s)
  (cd "$dir" && env -u SOURCE_DATE_EPOCH -u BREVANO_HOME_PAGE \
     BREVANO_QUOTES_HOST=quotes.packager.example BREVANO_SMS_GATEWAY=sms.packager.example ./run --deb) \
     >"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "./run --deb failed in $dir; see $log"; }
  deb=$(tail -n 1 "$log")
  [ -f "$deb" ] || fail "the last line of ./run --deb in $dir is not a package: $deb"
  echo "$deb: made in $(( $(date +%s) - start )) s"
  debs+=("$deb")
done

status=0
for i in 0 1; do
  x=$work/contents$i
  mkdir -p "$x" && dpkg-deb -x "${debs[$i]}" "$x"
  # The folders it was built in, and the folder of the clones above them.
  found=$(grep -rlaF -e "$work" -e build-deb "$x" | sed "s|^$x||")
  [ -z "$found" ] || { echo "reproducible: a build folder is named in: $found" >&2; status=1; }
done
if ! cmp -s "${debs[0]}" "${debs[1]}"; then
  echo "reproducible: the two packages differ:" >&2
  if command -v diffoscope >/dev/null; then
    diffoscope --text - --no-progress "${debs[0]}" "${debs[1]}" >&2
  else
    cmp "${debs[0]}" "${debs[1]}" >&2
  fi
  status=1
fi
[ $status -eq 0 ] && echo "the packages are the same: $(sha256sum <"${debs[0]}" | cut -d' ' -f1)"
exit $status
