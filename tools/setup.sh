# Shared by ./run, ./test and the other scripts: install what is missing, then
# configure and build. Sourced, not run; BREVANO_ROOT must be set.

# The packages of the named lists of tools/packages ("run", "test"); both when
# none is named.
brevano_package_list() {
  local lists=" ${*:-run test} "
  awk -v lists="$lists" '
    /^\[[a-z]+\]$/ { section = substr($0, 2, length($0) - 2); next }
    /^#/ || /^[[:space:]]*$/ { next }
    index(lists, " " section " ") { print $1 }
  ' "$BREVANO_ROOT/tools/packages"
}

brevano_install_packages() {
  local p missing=()
  for p in $(brevano_package_list "$@"); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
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
# build step itself reconfigures if a CMakeLists.txt changed.
brevano_configure() {
  local build_dir="$1"; shift
  local args=("$@") v
  for v in BREVANO_QUOTES_HOST BREVANO_SMS_GATEWAY BREVANO_HOME_PAGE; do
    [ -n "${!v:-}" ] && args+=("-D$v=${!v}")
  done
  [ -f "$build_dir/CMakeCache.txt" ] && [ ${#args[@]} -eq 0 ] && return 0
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
  local pid=$! last="" p
  while kill -0 $pid 2>/dev/null; do
    sleep 0.2
    [ $tty = yes ] || continue
    p=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[ ]' || true)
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

# Prints one line when the program in BUILD_DIR carries a placeholder build value.
brevano_placeholder_note() {
  local cache="$1/CMakeCache.txt" v value placeholder names=() what=() how=()
  for v in QUOTES_HOST SMS_GATEWAY; do
    value=$(sed -n "s/^BREVANO_$v:[A-Z]*=//p" "$cache")
    placeholder=$(sed -n "s/^BREVANO_PLACEHOLDER_$v:INTERNAL=//p" "$cache")
    [ -n "$placeholder" ] && [ "$value" = "$placeholder" ] || continue
    case $v in
      QUOTES_HOST) names+=("quotes host '$value'"); what+=("Start downloads no quote")
                   how+=("BREVANO_QUOTES_HOST=quotes.example.com") ;;
      SMS_GATEWAY) names+=("gateway domain '$value'"); what+=("no text message can reach your phone")
                   how+=("BREVANO_SMS_GATEWAY=sms.operator.example") ;;
    esac
  done
  [ ${#names[@]} -eq 0 ] && return 0
  echo "Note: built with the placeholder $(brevano_join_and "${names[@]}"), so $(brevano_join_and "${what[@]}"); set $([ ${#names[@]} -eq 1 ] && echo it || echo them) with '${how[*]} ./run'." >&2
}

brevano_join_and() {
  case $# in
    1) printf '%s' "$1" ;;
    *) printf '%s and %s' "$1" "$2" ;;
  esac
}
