#!/usr/bin/env bash
# Takes a screenshot of the real Telvo window under Xvfb, for the docs: the answer of a
# real mvdsv on 127.0.0.1 to "status", typed into the command box.
#
# Debian packages: xvfb xdotool imagemagick coreutils mvdsv python3
#
# Usage: tools/screenshot.sh BUILD_DIR [OUT.png]
#   BUILD_DIR  a configured and built tree (BUILD_DIR/main/telvo must exist)
#   OUT.png    where to write the picture (default: docs/screenshot.png)
#
# Exits 0 only if the picture was written and telvo closed through its own
# Done button with status 0.
set -euo pipefail

die() { echo "screenshot.sh: $*" >&2; exit 1; }

[[ $# -ge 1 && $# -le 2 ]] || die "usage: $0 BUILD_DIR [OUT.png]"

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
telvo=$(cd "$1" 2>/dev/null && pwd)/main/telvo || die "no such build directory: $1"
[[ -x $telvo ]] || die "$telvo not found; build it with: cmake --build $1 --target telvo"
out=${2:-$repo_root/docs/screenshot.png}
# Made absolute now because telvo runs from a temporary directory.
[[ $out == /* ]] || out=$PWD/$out

for tool in Xvfb xdotool import timeout python3 /usr/games/mvdsv; do
    command -v "$tool" >/dev/null ||
        die "$tool not found (apt-get install xvfb xdotool imagemagick python3 mvdsv)"
done

work=$(mktemp -d)
xvfb_pid=
telvo_pid=
mvdsv_pid=
cleanup() {
    [[ -n $telvo_pid ]] && kill "$telvo_pid" 2>/dev/null || true
    [[ -n $mvdsv_pid ]] && "$repo_root/tools/mvdsv/stop" "$mvdsv_pid" >/dev/null 2>&1 || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# -displayfd lets the server pick a free display number itself, which avoids
# racing other Xvfb instances (CI, parallel runs) for a guessed one.
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; die "Xvfb did not start"; }
    sleep 0.1
done
display=$(tr -dc 0-9 <"$work/display")
[[ -n $display ]] || die "Xvfb reported no display number"
export DISPLAY=":$display"

# The server the picture shows, on QuakeWorld's own port when it is free.
port=27500
if ! python3 -c 'import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
    port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
mvdsv_pid=$(MVDSV_LIFETIME=60 "$repo_root/tools/mvdsv/start" "$work/server" "$port" secret) ||
    die "mvdsv did not start"

# Example entries; telvo reads them from its working directory.
mkdir -p "$work/run"
printf '%s\n' "secret@127.0.0.1:$port" 'admin@qw.example.net:27501' >"$work/run/servers"

# Qt looks at these; pin them so the user's desktop settings don't leak in.
mkdir -m 700 "$work/xdg"
(cd "$work/run" && exec env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/xdg" \
    QT_SCALE_FACTOR=1 "$telvo") >"$work/telvo.log" 2>&1 &
telvo_pid=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Telvo$' | head -n 1) || true
if [[ -z $window ]]; then
    cat "$work/telvo.log" >&2
    die "the Telvo window did not appear"
fi

# The window is mapped before its first paint has reached the server.
sleep 1
timeout 10 xdotool windowfocus --sync "$window" || die "could not focus the window"
# Focus starts in the server box; Tab takes it to the command box.
xdotool key Tab
xdotool type --delay 20 status
xdotool key Return
# The answer is a round trip on loopback; the pane shows it within a frame.
sleep 1
mkdir -p "$(dirname "$out")"
import -window "$window" "png:$out" || die "import failed"
[[ -s $out ]] || die "$out is empty"

# Alt+D is the Done button's mnemonic, so this closes the way a user would.
closed=
if timeout 10 xdotool windowfocus --sync "$window" key alt+d; then
    for _ in $(seq 50); do
        kill -0 "$telvo_pid" 2>/dev/null || { closed=yes; break; }
        sleep 0.1
    done
fi
if [[ -z $closed ]]; then
    kill "$telvo_pid" 2>/dev/null || true
    wait "$telvo_pid" 2>/dev/null || true
    telvo_pid=
    cat "$work/telvo.log" >&2
    die "telvo did not close on Alt+D; killed it (picture kept in $out)"
fi
status=0
wait "$telvo_pid" || status=$?
telvo_pid=
if [[ $status -ne 0 ]]; then
    cat "$work/telvo.log" >&2
    die "telvo exited with status $status (picture kept in $out)"
fi

echo "wrote $out"
