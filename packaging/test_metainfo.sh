#!/usr/bin/env bash
# The AppStream metainfo as the build made it: appstreamcli finds no error
# and nothing to warn of in it, alone or beside the menu entry it names (the package's tree is
# checked the same way by test_package.sh); the form with a screenshot is as
# clean; and a changelog whose latest version is not the program's stops the
# configure rather than describe the wrong release.
#   test_metainfo.sh SOURCE_DIR BUILT_METAINFO VERSION
set -uo pipefail
source_dir=$1 built=$2 version=$3
failed=0
fail() { echo "FAIL: $*"; failed=1; }
id=io.github.orvik.brevano
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# clean FILE|TREE: validate or validate-tree, pedantic, without the network:
# no error and no warning. Infos are shown, not failed: the file serves two
# AppStream generations, and the older one does not know <developer> yet.
clean() {
  local how=$1 what=$2 said
  said=$(appstreamcli "$how" --no-net --pedantic "$what" 2>&1) || { fail "$how $what: $said"; return; }
  grep -qE '^ *[EW]: ' <<<"$said" && fail "$how $what is not clean: $said"
  echo "$how ${what##*/}: $said"
}

clean validate "$built"
tree=$work/tree
mkdir -p "$tree/usr/share/metainfo" "$tree/usr/share/applications" "$tree/usr/share/icons/hicolor/48x48/apps"
cp "$built" "$tree/usr/share/metainfo/$id.metainfo.xml"
cp "$source_dir/ui/$id.desktop" "$tree/usr/share/applications/"
cp "$source_dir/ui/brevano.png" "$tree/usr/share/icons/hicolor/48x48/apps/"
clean validate-tree "$tree"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$built" || fail "the launchable is not $id.desktop"
grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"/>" "$built" ||
  fail "no release $version with its date: $(grep '<release' "$built")"
grep -q '<project_license>MIT</project_license>' "$built" || fail "the licence is not LICENSE's"

metainfo_for() { # SCREENSHOT_URL VERSION OUT
  cmake -DPROJECT_VERSION="$2" -DBREVANO_METAINFO_IN="$source_dir/packaging/$id.metainfo.xml.in" \
        -DBREVANO_CHANGELOG="$source_dir/packaging/changelog" -DBREVANO_METAINFO="$3" \
        -DBREVANO_SCREENSHOT_URL="$1" -DBREVANO_HOME_PAGE=https://orvik.example -P "$source_dir/packaging/metainfo.cmake" 2>&1
}
if out=$(metainfo_for https://brevano.example/docs/window.png "$version" "$work/shot.xml"); then
  grep -q '<image>https://brevano.example/docs/window.png</image>' "$work/shot.xml" || fail "no screenshot in the file"
  clean validate "$work/shot.xml"
else
  fail "making the metainfo with a screenshot failed: $out"
fi
out=$(metainfo_for "" 99.9 "$work/wrong.xml") && fail "a changelog of another version made a metainfo"
grep -q 'does not begin with version 99.9' <<<"$out" || fail "no reason given: $out"
out=$(metainfo_for 'file:///usr/share/window.png' "$version" "$work/local.xml") && fail "a screenshot that is no web URL was taken"

[ $failed -eq 0 ] && echo "metainfo ok"
exit $failed
