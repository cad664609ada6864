#!/usr/bin/env bash
# The built program on a real X display: its window appears, it exits 0 on
# Done, and it exits 0 after a wrong password's "Bad Rcon Password" box. A
# refused hashed password looks like a server that takes plain ones only, so
# the window first asks whether to send it in plain text.
#   telvo_process_test.sh TELVO FAKEQW
set -euo pipefail
telvo=$(realpath "$1")
fakeqw=$(realpath "$2")
work=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
# The window keeps its pace in the user's state folder: the test's stays in its own.
export HOME=$work
unset XDG_STATE_HOME XDG_CONFIG_HOME

"$fakeqw" --password secret >server.log 2>/dev/null &
server=$!
for _ in $(seq 100); do grep -q listening server.log && break; sleep 0.1; done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' server.log)
[ -n "$port" ] || { echo "fake server did not start"; exit 1; }
printf 'wrong@127.0.0.1:%s\nsecret@127.0.0.1:%s\n' "$port" "$port" >servers

xvfb-run -a -s '-screen 0 640x480x24' bash -euo pipefail -c '
  # Waits for the program to end, at most 20 s; its exit status.
  finish() {
    for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$1" 2>/dev/null && { kill "$1"; echo "did not exit"; return 1; }
    wait "$1"
  }
  window() { timeout 20 xdotool search --sync --onlyvisible --name "^Telvo$" | head -n 1; }
  # Boxes are captioned like the window: the first visible one not among those given.
  new_box() {
    local box
    for _ in $(seq 200); do
      box=$(xdotool search --onlyvisible --name "^Telvo$" | grep -vxF -f <(printf "%s\n" "$@") | head -n 1 || true)
      [ -n "$box" ] && { echo "$box"; return 0; }
      sleep 0.1
    done
    return 1
  }

  "$0" & pid=$!
  id=$(window) || { echo "window never appeared"; kill "$pid"; exit 1; }
  xdotool windowfocus --sync "$id" key alt+d
  status=0; finish "$pid" || status=$?
  [ "$status" -eq 0 ] || { echo "Done: exit status $status"; exit 1; }
  echo "window appeared; Done exits 0"

  "$0" & pid=$!
  id=$(window) || { echo "window never appeared"; kill "$pid"; exit 1; }
  # The first entry holds the wrong password; the focus starts in the server box.
  xdotool windowfocus --sync "$id" key Tab type status
  xdotool key Return
  question=$(new_box "$id") || { echo "no plain-text question appeared"; kill "$pid"; exit 1; }
  xdotool windowfocus --sync "$question" key alt+y
  box=$(new_box "$id" "$question") || { echo "no bad password box appeared"; kill "$pid"; exit 1; }
  xdotool windowfocus --sync "$box" key Return
  status=0; finish "$pid" || status=$?
  [ "$status" -eq 0 ] || { echo "bad password: exit status $status"; exit 1; }
  echo "plain text allowed; bad password box shown; exits 0"
' "$telvo"
