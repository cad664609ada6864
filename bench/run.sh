#!/usr/bin/env bash
# Runs Telvo's benchmarks and prints figure | Telvo | baseline | ratio | target | met.
#   bench/run.sh BUILD_DIR   (a tree configured with -DTELVO_BENCH=ON and built)
# About 8 minutes, 3.5 of them the last figure (a 200-line config at one request a window).
# Exits 0 when a target is missed: the figures report, they don't gate. Non-zero when a part
# of the bench could not run (the window figures need Xvfb).
set -uo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" 2>/dev/null && pwd) || { echo "run.sh: no such build directory: $1" >&2; exit 2; }
bench=$build/bench/telvo_bench
telvo=$build/main/telvo
bare=$build/bench/telvo_bare_window
rcon=$build/cli/telvo-rcon
cli_bench=$build/bench/telvo_cli_bench
for program in "$bench" "$telvo" "$bare" "$rcon" "$cli_bench"; do
    [[ -x $program ]] || { echo "run.sh: $program not built" >&2; exit 2; }
done

# Every window figure is drawn as a desktop draws it: on a private Xvfb through Qt's xcb
# platform (offscreen never paints, so it would hide the cost of drawing).
# A private runtime directory, as a desktop session would give (Qt warns without one).
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        "$bench" --telvo "$telvo" --bare "$bare"
    status=$?
else
    # Offscreen figures would hide the cost of drawing: none rather than misleading ones.
    echo "run.sh: xvfb-run or xdotool missing (apt-get install xvfb xauth xdotool," \
         "or tools/build.sh bench): the window figures are not measured" >&2
    status=2
fi

# telvo-rcon's figures: processes against the fake server and a real mvdsv, no display.
cli=("$cli_bench" --rcon "$rcon" --baseline "$build/bench/rcon_min" --peak-rss "$build/bench/peak_rss")
echo
"${cli[@]}" --only abcd || status=$?
# The KTX-style config at one request a window takes about 3.5 minutes: last, on its own.
echo
"${cli[@]}" --only e || status=$?
exit "$status"
