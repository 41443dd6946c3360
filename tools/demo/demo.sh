#!/usr/bin/env bash
# The program end to end with no network: a loopback quotes server with a
# sample page, a loopback SMTP sink, the program built to fetch from that
# server (build-demo/), a data.dat for the sink in a temporary directory, the
# window started there, one press of "Start", and the message the sink got.
# Everything it started is stopped and the directory removed on every exit.
#
# Uses the display if there is one that answers, else a private Xvfb.
# Reached as `./run --demo`.
set -euo pipefail
BREVANO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
DEMO="$BREVANO_ROOT/tools/demo"
PY=/usr/bin/python3 # Debian's, which has aiosmtpd
. "$BREVANO_ROOT/tools/setup.sh"
brevano_install_packages

work=$(mktemp -d "${TMPDIR:-/tmp}/brevano-demo.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

say() { printf '== %s\n' "$*"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] && { printf -- '--- %s\n' "${log##*/}" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}
# wait_for FILE SECONDS: until the file exists
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# The servers pick their free ports themselves and write them down.
"$PY" "$DEMO/quotes_server.py" "$work/quotes.port" >"$work/quotes.log" 2>&1 &
pids+=($!)
"$PY" "$DEMO/smtp_sink.py" "$work/smtp.port" "$work/mail" >"$work/smtp.log" 2>&1 &
pids+=($!)
wait_for "$work/quotes.port" 10 || fail "the quotes server did not start"
wait_for "$work/smtp.port" 10 || fail "the SMTP sink did not start"
quotes_port=$(<"$work/quotes.port")
smtp_port=$(<"$work/smtp.port")
say "quotes server on 127.0.0.1:$quotes_port, SMTP sink on 127.0.0.1:$smtp_port"

build="$BREVANO_ROOT/build-demo"
say "building into $build with BREVANO_QUOTES_HOST=127.0.0.1:$quotes_port"
cmake -S "$BREVANO_ROOT" -B "$build" -DBREVANO_QUOTES_HOST="127.0.0.1:$quotes_port" \
  -DBREVANO_SMS_GATEWAY=sms.demo -DBREVANO_BUILD_BENCH=OFF >"$work/build.log" 2>&1 ||
  fail "configuring failed"
cmake --build "$build" -j "$(nproc)" --target brevano >>"$work/build.log" 2>&1 || fail "building failed"

# Values on lines 4, 7, 10, 13, 16 and 19, CR LF line ends. The interval is a
# quarter of an hour, so no tick runs beside the press.
printf '%s\r\n' \
  "Brevano demo settings" "" \
  "Phone number:" "600123456789" "" \
  "Interval in milliseconds:" "900000" "" \
  "Sender:" "demo@brevano.demo" "" \
  "SMTP server:" "127.0.0.1:$smtp_port" "" \
  "SMTP user name:" "demo" "" \
  "SMTP password:" "demo-password" >"$work/data.dat"

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  display=$DISPLAY
  say "showing the window on display $display"
else
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for ((i = 0; i < 100; i++)); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  display=":$(<"$work/display")"
  say "no display: showing the window on a private Xvfb ($display)"
fi
export DISPLAY=$display
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

(cd "$work" && exec "$build/brevano") >"$work/brevano.log" 2>&1 &
program=$!
pids+=("$program")
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$program" --name '^Brevano by Orvik$' | head -n 1) ||
  true
[ -n "$window" ] || fail "the window did not appear"
say "window $window is up: \"$(xdotool getwindowname "$window")\""

# A click on "Start", at the middle of the button (8, 8, 49 x 25 in the client area).
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
sleep 0.5
xdotool mousemove --window "$window" 32 20 click 1
say "pressed Start; waiting for the message"

wait_for "$work/mail/1.eml" 30 || fail "no message reached the sink in 30 s"
sleep 0.5 # the caption is set once the server has taken the message
say "the window's caption now: \"$(xdotool getwindowname "$window")\""
say "the message the SMTP sink received:"
tr -d '\r' <"$work/mail/1.eml"
say "done; cleaning up"
