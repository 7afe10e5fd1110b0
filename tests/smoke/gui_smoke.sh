#!/usr/bin/env bash
# gui_smoke.sh PELTAGUI X11_CLOSE_WINDOW X11_SCREEN_PROBE SCREENSHOT [ARGS...]
# Runs the tool under a virtual X server, waits for its window to draw, clicks the points in
# SMOKE_CLICKS ("x,y x,y ..."), each of which must change what the window shows, takes a
# screenshot, checks that it is not blank, closes the window and expects the process to end by
# itself with exit code 0.
# Every wait is on what the screen or the process shows, bounded by SMOKE_WAIT seconds (default
# 90), so the test holds on a loaded machine and under sanitizers.
# SMOKE_PRELOAD: libraries the tool alone runs with (LD_PRELOAD), see CMakeLists.txt.
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
  # Re-run this script inside a virtual X server of its own, so smoke tests can run side by side.
  exec "$(dirname "$0")/../../scripts/with-x-server" "$0" --inside "$@"
fi
shift
bin=$1 closer=$2 probe=$3 shot=$4
shift 4
limit=${SMOKE_WAIT:-90}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_RUNTIME_DIR=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export MESA_SHADER_CACHE_DISABLE=true

screen_hash() { "$probe" | cut -d' ' -f1; }
screen_colours() { "$probe" | cut -d' ' -f2; }

inner() {
  env ${SMOKE_PRELOAD:+LD_PRELOAD="$SMOKE_PRELOAD"} "$bin" "$@" >"$work/stdout.log" 2>"$work/stderr.log" &
  local pid=$! wid="" deadline
  alive() { kill -0 "$pid" 2>/dev/null; }
  exited() { echo "$1"; cat "$work/stdout.log" "$work/stderr.log"; }

  deadline=$((SECONDS + limit))
  while [ -z "$wid" ]; do
    wid=$(xdotool search --name '^PeltaGUI$' 2>/dev/null | head -n 1 || true)
    [ -n "$wid" ] && break
    alive || { exited "tool exited before its window appeared"; return 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "no window titled PeltaGUI after ${limit}s"; kill "$pid"; return 1; }
    sleep 0.2
  done

  echo "window $wid after ${SECONDS}s"
  # The first frame: the window is mapped before anything is drawn in it.
  deadline=$((SECONDS + limit))
  until [ "$(screen_colours)" -ge 8 ]; do
    alive || { exited "the tool ended before drawing"; return 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "the window stayed blank for ${limit}s"; kill "$pid"; return 1; }
    sleep 0.2
  done

  echo "first frame after ${SECONDS}s"
  local point before
  # Waits until the screen stays the same for three grabs in a row (or the limit passes) and
  # prints its hash.
  settled_hash() {
    local previous now same=0 until=$((SECONDS + limit))
    previous=$(screen_hash)
    while [ "$same" -lt 2 ] && [ "$SECONDS" -lt "$until" ]; do
      sleep 0.3
      now=$(screen_hash)
      if [ "$now" = "$previous" ]; then same=$((same + 1)); else same=0; previous=$now; fi
    done
    echo "$previous"
  }
  local points=(${SMOKE_CLICKS:-}) index
  for index in "${!points[@]}"; do
    point=${points[$index]}
    # Hover first and let the screen settle, so the hover's own redraw is not taken for the
    # click's effect; then the click must change the screen.
    xdotool mousemove "${point%,*}" "${point#*,}"
    before=$(settled_hash)
    xdotool click 1
    deadline=$((SECONDS + limit))
    local again=$((SECONDS + 20))
    until [ "$(screen_hash)" != "$before" ]; do
      alive || { exited "the tool ended while being used"; return 1; }
      # A click that changes nothing is clicked again after a while, saying so (a user would); a
      # tool that hangs still fails below.
      if [ "$SECONDS" -ge "$again" ]; then
        echo "the click at $point changed nothing in 20s (input focus: $(xdotool getwindowfocus 2>&1), window $wid, pointer: $(xdotool getmouselocation 2>&1)): clicking again"
        xdotool mousemove "${point%,*}" "${point#*,}" click 1
        again=$((SECONDS + 20))
      fi
      [ "$SECONDS" -lt "$deadline" ] || {
        echo "the click at $point changed nothing in ${limit}s"
        import -window root "$shot" 2>/dev/null && echo "screen at that moment: $shot"
        # Where each thread of the tool stands, to tell a lost click from a tool that stands still.
        command -v gdb >/dev/null && gdb -p "$pid" -batch -ex "thread apply all bt 25" 2>/dev/null | grep -E '^(Thread|#)' | head -n 200
        kill "$pid"; tail -n 40 "$work/stdout.log" "$work/stderr.log"; return 1; }
      sleep 0.2
    done
    # The press alone already changes the screen (a pressed button has its own colour), and the
    # GUI reads where the pointer is when it handles the release: moving on before the release is
    # handled would release the button off itself and lose the click. So the screen settles before
    # the pointer moves on (after the last click it stays, and the page may be a live one).
    [ $((index + 1)) -lt "${#points[@]}" ] && settled_hash >/dev/null
    echo "click at $point answered after ${SECONDS}s"
  done
  # Let the last page run a moment (the sniffer receives frames) before the window closes.
  [ -n "${SMOKE_CLICKS:-}" ] && sleep 1
  alive || { exited "the tool ended while being used"; return 1; }
  import -window root "$shot"
  local colours
  colours=$(convert "$shot" -format '%k' info:)
  echo "screenshot $shot has $colours colours"
  if [ "$colours" -lt 8 ]; then echo "the window looks blank"; kill "$pid"; return 1; fi
  "$closer" "$wid"
  deadline=$((SECONDS + limit))
  while alive && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  if alive; then echo "the tool did not exit within ${limit}s after its window was closed"; kill -9 "$pid"; return 1; fi
  local rc=0
  wait "$pid" || rc=$?
  echo "exit code $rc after ${SECONDS}s"
  [ "$rc" -eq 0 ] || cat "$work/stderr.log"
  head -n 1 "$work/stdout.log"
  grep -q '|INFO|peltagui:[0-9]*|' <(head -n 1 "$work/stdout.log") || { echo "first line is not the version line"; return 1; }
  return "$rc"
}
inner "$@"
