# Shared by ./run, ./test and the other scripts: install what is missing, then
# configure and build. Sourced, not run; BREVANO_ROOT must be set.

# The packages of the named lists of tools/packages ("run", "deb", "test");
# all of them when none is named.
brevano_package_list() {
  local lists=" ${*:-run deb test} "
  awk -v lists="$lists" '
    /^\[[a-z0-9]+\]$/ { section = substr($0, 2, length($0) - 2); next }
    /^#/ || /^[[:space:]]*$/ { next }
    index(lists, " " section " ") { print $1 }
  ' "$BREVANO_ROOT/tools/packages"
}

# brevano_enable_arch ARCH: lets dpkg install packages of ARCH beside this
# machine's own (Debian's multiarch), for cross-building.
brevano_enable_arch() {
  [ "$1" = "$(dpkg --print-architecture)" ] && return 0
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  brevano_find_root "dpkg --add-architecture $1 && apt-get update" || return 1
  echo "Adding the $1 architecture to dpkg"
  $brevano_sudo dpkg --add-architecture "$1" && $brevano_sudo apt-get update -q
}

# What the user typed, to be given again after an install done as root: the
# build values given in the environment, the script and its arguments.
brevano_again=""
for brevano_v in BREVANO_QUOTES_HOST BREVANO_SMS_GATEWAY BREVANO_HOME_PAGE; do
  [ -n "${!brevano_v:-}" ] && brevano_again+="$brevano_v=$(printf %q "${!brevano_v}") "
done
brevano_again+=$(printf %q "$0")
[ $# -gt 0 ] && brevano_again+=$(printf ' %q' "$@")
unset brevano_v

# brevano_find_root COMMAND: sets brevano_sudo to what runs a command as root
# here, nothing for root and sudo for a user sudo admits. Otherwise (a Debian
# installed with a root password has no sudo) it prints one line saying how
# to run COMMAND as root, and fails.
brevano_find_root() {
  brevano_sudo=""
  [ "$(id -u)" -eq 0 ] && return 0
  if command -v sudo >/dev/null; then
    sudo -v && { brevano_sudo=sudo; return 0; }
    echo "sudo does not let you install; run  su -c '$1'  with the root password, then $brevano_again again." >&2
  else
    echo "Installing needs root and there is no sudo; run  su -c '$1'  with the root password, then $brevano_again again." >&2
  fi
  return 1
}

brevano_install_packages() {
  local p missing=() wanted
  wanted=$(brevano_package_list "$@")
  # One dpkg-query for all of them: a later ./run should not pay a process per package.
  # Foreign ones are named with their architecture (qt6-base-dev:arm64).
  local -A installed=()
  local native
  native=$(dpkg --print-architecture)
  for p in $(dpkg-query -W -f='${db:Status-Abbrev}${Package}:${Architecture}\n' $wanted 2>/dev/null | sed -n 's/^ii *//p'); do
    installed[$p]=1
    case ${p#*:} in "$native"|all) installed[${p%%:*}]=1 ;; esac
  done
  for p in $wanted; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  brevano_find_root "apt-get install -y --no-install-recommends ${missing[*]}" || return 1
  local sudo=$brevano_sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q || return 1
  local nginx=no
  case " ${missing[*]} " in *" nginx"*) nginx=yes ;; esac
  # Debian's nginx starts a web server on port 80 of every interface at
  # install and at every boot; the tests start a private one of their own.
  # A policy-rc.d refuses the start, and the service is disabled right after.
  local policy=/usr/sbin/policy-rc.d own_policy=no
  if [ $nginx = yes ] && [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null && $sudo chmod 755 $policy && own_policy=yes
  fi
  local rc=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" || rc=$?
  [ $own_policy = yes ] && $sudo rm -f $policy
  if [ $nginx = yes ]; then
    if command -v systemctl >/dev/null; then
      $sudo systemctl disable --now nginx.service >/dev/null 2>&1 || $sudo systemctl disable nginx.service >/dev/null 2>&1 || true
    fi
    command -v update-rc.d >/dev/null && $sudo update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
  return $rc
}

# brevano_configure BUILD_DIR [CMAKE_ARGS...]: configures when there is no
# cache yet, when arguments are given, or when the caller set a build value
# (BREVANO_QUOTES_HOST, BREVANO_SMS_GATEWAY, BREVANO_HOME_PAGE); otherwise the
# build step itself reconfigures if a CMakeLists.txt changed. New build
# folders use Ninja where it is installed: its build with nothing to do takes
# a tenth of a second where Make's takes seconds.
brevano_configure() {
  local build_dir="$1"; shift
  local cache="$build_dir/CMakeCache.txt" args=() v
  if [ -f "$cache" ] && command -v ninja >/dev/null && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    # Made with Make before Ninja came: made anew with Ninja once, keeping its values.
    for v in BREVANO_QUOTES_HOST BREVANO_SMS_GATEWAY BREVANO_HOME_PAGE BREVANO_BUILD_TESTS BREVANO_BUILD_BENCH \
             CMAKE_BUILD_TYPE CMAKE_INSTALL_PREFIX CMAKE_CXX_COMPILER_LAUNCHER; do
      grep -q "^$v:" "$cache" && args+=("-D$v=$(sed -n "s/^$v:[A-Z]*=//p" "$cache")")
    done
    rm -rf "$cache" "$build_dir/CMakeFiles"
  fi
  args+=("$@")
  for v in BREVANO_QUOTES_HOST BREVANO_SMS_GATEWAY BREVANO_HOME_PAGE; do
    [ -n "${!v:-}" ] && args+=("-D$v=${!v}")
  done
  [ -f "$cache" ] && [ ${#args[@]} -eq 0 ] && return 0
  [ -f "$cache" ] || ! command -v ninja >/dev/null || args=(-G Ninja "${args[@]}")
  mkdir -p "$build_dir"
  if ! cmake -S "$BREVANO_ROOT" -B "$build_dir" "${args[@]}" >"$build_dir/configure.log" 2>&1; then
    tail -n 30 "$build_dir/configure.log" >&2
    echo "Configuring failed; the whole log is $build_dir/configure.log" >&2
    return 1
  fi
}

# brevano_build_quietly BUILD_DIR TARGET...: progress on one line, the
# compiler's output only when the build fails.
brevano_build_quietly() {
  local build_dir="$1"; shift
  local log="$build_dir/build.log" rc=0 tty=no
  [ -t 1 ] && tty=yes
  printf 'Building %s ...' "$*"
  cmake --build "$build_dir" -j "$(nproc)" --target "$@" >"$log" 2>&1 &
  local pid=$! last="" p naps=0
  while kill -0 $pid 2>/dev/null; do
    # Short naps first: a build with nothing to do ends within a tenth of a second.
    [ $naps -lt 10 ] && sleep 0.02 || sleep 0.2
    naps=$((naps + 1))
    [ $tty = yes ] || continue
    # Make writes "[ 42%]", Ninja "[17/40]".
    p=$(grep -o '^\[ *[0-9/]*%\?\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[ ]' || true)
    [ -n "$p" ] && [ "$p" != "$last" ] && { printf '\rBuilding %s ... %s ' "$*" "$p"; last=$p; }
  done
  wait $pid || rc=$?
  if [ $rc -ne 0 ]; then
    printf ' failed\n' >&2
    tail -n 40 "$log" >&2
    echo "Building failed; the whole log is $log" >&2
    return $rc
  fi
  [ $tty = yes ] && printf '\rBuilding %s ... done    \n' "$*" || printf ' done\n'
}

brevano_build() {
  local build_dir="$1"; shift
  brevano_configure "$build_dir" "$@" || return 1
  cmake --build "$build_dir" -j "$(nproc)"
}

# brevano_find_placeholders BUILD_DIR: the build values of BUILD_DIR that are
# still placeholders, into brevano_placeholders (what they are), _loss (what
# they cost) and _fix (how to set them).
brevano_find_placeholders() {
  local cache="$1/CMakeCache.txt" v value placeholder
  brevano_placeholders=() brevano_placeholders_loss=() brevano_placeholders_fix=()
  for v in QUOTES_HOST SMS_GATEWAY; do
    value=$(sed -n "s/^BREVANO_$v:[A-Z]*=//p" "$cache")
    placeholder=$(sed -n "s/^BREVANO_PLACEHOLDER_$v:INTERNAL=//p" "$cache")
    [ -n "$placeholder" ] && [ "$value" = "$placeholder" ] || continue
    case $v in
      QUOTES_HOST) brevano_placeholders+=("quotes host '$value'")
                   brevano_placeholders_loss+=("Start downloads no quote")
                   brevano_placeholders_fix+=("BREVANO_QUOTES_HOST=quotes.example.com") ;;
      SMS_GATEWAY) brevano_placeholders+=("gateway domain '$value'")
                   brevano_placeholders_loss+=("no text message can reach your phone")
                   brevano_placeholders_fix+=("BREVANO_SMS_GATEWAY=sms.operator.example") ;;
    esac
  done
}

# Prints one line when the program in BUILD_DIR carries a placeholder build value.
brevano_placeholder_note() {
  brevano_find_placeholders "$1"
  local n=${#brevano_placeholders[@]}
  [ $n -eq 0 ] && return 0
  echo "Note: built with the placeholder $(brevano_join_and "${brevano_placeholders[@]}"), so $(brevano_join_and "${brevano_placeholders_loss[@]}"); set $([ $n -eq 1 ] && echo it || echo them) with '${brevano_placeholders_fix[*]} ./run'." >&2
}

# Fails with one line when BUILD_DIR, configured for a package, carries a
# placeholder: such a package can download no quote or reach no phone.
brevano_refuse_placeholders() {
  brevano_find_placeholders "$1"
  local n=${#brevano_placeholders[@]}
  [ $n -eq 0 ] && return 0
  echo "No package made: the $(brevano_join_and "${brevano_placeholders[@]}") $([ $n -eq 1 ] && echo "is a placeholder" || echo "are placeholders"); give $([ $n -eq 1 ] && echo it || echo them) as in '${brevano_placeholders_fix[*]} ./run --deb'." >&2
  return 1
}

# brevano_take_kept_values BUILD_DIR: the build values kept in BUILD_DIR (by an
# earlier ./run) for those the environment does not set, so that ./run --deb
# packages what ./run built. A placeholder there is not taken.
brevano_take_kept_values() {
  local cache="$1/CMakeCache.txt" v value placeholder
  [ -f "$cache" ] || return 0
  for v in BREVANO_QUOTES_HOST BREVANO_SMS_GATEWAY BREVANO_HOME_PAGE; do
    [ -n "${!v:-}" ] && continue
    value=$(sed -n "s/^$v:[A-Z]*=//p" "$cache")
    placeholder=$(sed -n "s/^${v/BREVANO_/BREVANO_PLACEHOLDER_}:INTERNAL=//p" "$cache")
    [ -n "$value" ] && [ "$value" != "$placeholder" ] && export "$v=$value"
  done
  return 0
}

brevano_join_and() {
  case $# in
    1) printf '%s' "$1" ;;
    *) printf '%s and %s' "$1" "$2" ;;
  esac
}

# brevano_make_deb ARCH BUILD_DIR [CMAKE_ARGS...]: a Release build with the
# build values of the environment (as brevano_configure takes them), then the
# Debian package for ARCH, whose path it prints last. Fails rather than make
# a package without Depends.
brevano_make_deb() {
  local arch="$1" build_dir="$2"; shift 2
  local native cross=()
  native=$(dpkg --print-architecture)
  if [ "$arch" != "$native" ]; then
    if [ ! -f "$BREVANO_ROOT/tools/$arch.cmake" ]; then
      echo "Packages are made for $native, and cross-built for arm64; not for $arch." >&2
      return 2
    fi
    cross=(-DCMAKE_TOOLCHAIN_FILE="$BREVANO_ROOT/tools/$arch.cmake")
  fi
  # Times in the package (its files', its archives') come from the sources,
  # not from the clock, so that the same sources make the same package: the
  # last commit's time, or the changelog's outside a git checkout.
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$BREVANO_ROOT" log -1 --format=%ct 2>/dev/null ||
                        dpkg-parsechangelog -l "$BREVANO_ROOT/packaging/changelog" -STimestamp)
  fi
  export SOURCE_DATE_EPOCH
  brevano_configure "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBREVANO_BUILD_TESTS=OFF -DBREVANO_BUILD_BENCH=OFF "${cross[@]}" "$@" || return 1
  brevano_refuse_placeholders "$build_dir" || return 1
  brevano_build_quietly "$build_dir" brevano brevano-check brevano-relay brevano_docs || return 1
  rm -f "$build_dir"/brevano_*.deb
  printf 'Packaging ...'
  # dpkg-shlibdeps reads a foreign binary with that architecture's tools.
  if ! (cd "$build_dir" && DEB_HOST_ARCH="$arch" cpack -G DEB) >"$build_dir/package.log" 2>&1; then
    printf ' failed\n' >&2
    tail -n 20 "$build_dir/package.log" >&2
    echo "Packaging failed; the whole log is $build_dir/package.log" >&2
    return 1
  fi
  local deb
  deb=$(ls "$build_dir"/brevano_*_"$arch".deb)
  if ! dpkg-deb -f "$deb" Depends | grep -q 'libc6'; then
    echo " failed: $deb has no Depends worked out from its binaries; see $build_dir/package.log" >&2
    rm -f "$deb"
    return 1
  fi
  printf ' done\n%s\n' "$deb"
}
