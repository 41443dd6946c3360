# Shared by ./run and ./test: install what is missing, then configure and build.
# Sourced, not run; BREVANO_ROOT must be set.

brevano_install_packages() {
  local wanted missing=()
  wanted=$(grep -v -e '^#' -e '^$' "$BREVANO_ROOT/tools/packages")
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

brevano_build() {
  local build_dir="$1"; shift
  cmake -S "$BREVANO_ROOT" -B "$build_dir" "$@" >/dev/null || return 1
  cmake --build "$build_dir" -j "$(nproc)"
}
