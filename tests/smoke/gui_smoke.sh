#!/usr/bin/env bash
# gui_smoke.sh PELTAGUI X11_CLOSE_WINDOW SCREENSHOT [ARGS...]
# Runs the tool under a virtual X server, waits for its window, clicks the points in SMOKE_CLICKS
# ("x,y x,y ..."), takes a screenshot, checks that it is not blank, closes the window and expects
# the process to end by itself with exit code 0.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  # Re-run this script inside a fresh virtual X server.
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$@"
fi
shift
bin=$1 closer=$2 shot=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_RUNTIME_DIR=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export MESA_SHADER_CACHE_DISABLE=true

inner() {
  "$bin" "$@" >"$work/stdout.log" 2>"$work/stderr.log" &
  local pid=$! wid=""
  for _ in $(seq 1 100); do
    wid=$(xdotool search --name '^PeltaGUI$' 2>/dev/null | head -n 1 || true)
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "tool exited before its window appeared"; cat "$work/stderr.log"; return 1; }
    sleep 0.2
  done
  [ -n "$wid" ] || { echo "no window titled PeltaGUI"; kill "$pid"; return 1; }
  sleep 1.5
  for point in ${SMOKE_CLICKS:-}; do
    xdotool mousemove "${point%,*}" "${point#*,}"
    sleep 0.3
    xdotool click 1
    sleep 0.7
  done
  [ -n "${SMOKE_CLICKS:-}" ] && sleep 1.5
  kill -0 "$pid" 2>/dev/null || { echo "the tool ended while being used"; cat "$work/stdout.log"; return 1; }
  import -window root "$shot"
  local colours
  colours=$(convert "$shot" -format '%k' info:)
  echo "screenshot $shot has $colours colours"
  if [ "$colours" -lt 8 ]; then echo "the window looks blank"; kill "$pid"; return 1; fi
  "$closer" "$wid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then echo "the tool did not exit after its window was closed"; kill -9 "$pid"; return 1; fi
  local rc=0
  wait "$pid" || rc=$?
  echo "exit code $rc"
  head -n 1 "$work/stdout.log"
  grep -q '|INFO|peltagui:[0-9]*|' <(head -n 1 "$work/stdout.log") || { echo "first line is not the version line"; return 1; }
  return "$rc"
}
inner "$@"
