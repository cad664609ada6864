#!/usr/bin/env bash
# The built program's start without a window system: --help and --version,
# one line and status 1 when there is no display to connect to, Qt's own
# report for a platform the user chose, and a window under a chosen
# offscreen platform. No case may end in an abort.
#   telvo_options_test.sh TELVO VERSION
set -euo pipefail
telvo=$(realpath "$1")
version=$2
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
failures=0

# Starts telvo in the background with only the given variables (and HOME,
# PATH) and the given arguments: VARIABLE=VALUE... -- ARGUMENT...; sets pid.
launch() {
    local vars=()
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    env -i HOME="$work" PATH=/usr/bin:/bin "${vars[@]}" "$telvo" "$@" </dev/null >out 2>err &
    pid=$!
}

# Runs telvo as launch() starts it, to its end; sets status, out, err.
run() {
    launch "$@"
    status=0
    wait "$pid" || status=$?
    pid=""
    out=$(cat out)
    err=$(cat err)
}

fail() {
    printf 'FAIL %s: %s\n  status %s\n  stdout: %s\n  stderr: %s\n' "$1" "$2" "$status" "$out" "$err"
    failures=$((failures + 1))
}

# An X display number that nothing answers on: no lock, no socket, no TCP port.
listening() { grep -qi "^ *[0-9]*: [0-9A-F:]*:$(printf '%04X' "$1") [0-9A-F:]* 0A" /proc/net/tcp /proc/net/tcp6; }
free=""
for n in $(seq 4711 4811); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    grep -q "/tmp/.X11-unix/X$n\$" /proc/net/unix && continue
    listening $((6000 + n)) && continue
    free=$n
    break
done
[ -n "$free" ] || { echo "no free display number"; exit 1; }

no_display="telvo: cannot connect to a display"
# name | variables | arguments | status | standard output | standard error
while IFS='|' read -r name vars args want_status want_out want_err; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086 # the table's fields are lists of words
    run $vars -- $args
    [ "$status" = "$want_status" ] && [ "$out" = "$want_out" ] && [ "$err" = "$want_err" ] ||
        fail "$name" "expected status $want_status, stdout \"$want_out\", stderr \"$want_err\""
done <<EOF
version||--version|0|telvo $version|
version, the first request wins||--version --help|0|telvo $version|
version under Qt options|DISPLAY=:$free|-style Fusion --version|0|telvo $version|
no display variable|||1||$no_display (DISPLAY not set, WAYLAND_DISPLAY not set)
empty display variables|DISPLAY= WAYLAND_DISPLAY=||1||$no_display (DISPLAY not set, WAYLAND_DISPLAY not set)
an X display nobody serves|DISPLAY=:$free||1||$no_display (DISPLAY=:$free, WAYLAND_DISPLAY not set)
a Wayland display nobody serves|WAYLAND_DISPLAY=telvo-none XDG_RUNTIME_DIR=$work||1||$no_display (DISPLAY not set, WAYLAND_DISPLAY=telvo-none)
EOF

# --help: what Telvo is, where the server list comes from, the man page.
for option in --help -h; do
    run -- "$option"
    [ "$status" = 0 ] && [ -z "$err" ] || fail "$option" "expected status 0 and no stderr"
    for line in 'Usage: telvo [QT-OPTION...]' \
        'Telvo is a desktop console for administrators of QuakeWorld game servers:' \
        'file "servers" in the working directory, else of' \
        '$XDG_CONFIG_HOME/telvo/servers (~/.config/telvo/servers when XDG_CONFIG_HOME' \
        'See telvo(1).'; do
        grep -qFx -- "$line" out || fail "$option" "no line \"$line\""
    done
done

# Standard output closed: the answer could not be given.
status=0
env -i "$telvo" --version >&- 2>/dev/null || status=$?
out="" err=""
[ "$status" = 1 ] || fail "--version, stdout closed" "expected status 1"

# A platform the user chose that cannot start: Qt's own report, status 1.
for how in "QT_QPA_PLATFORM=telvo-none --" "-- -platform telvo-none"; do
    # shellcheck disable=SC2086
    run $how
    first=$(head -n 1 err)
    [ "$status" = 1 ] && [ -z "$out" ] &&
        [ "$first" = 'qt.qpa.plugin: Could not find the Qt platform plugin "telvo-none" in ""' ] ||
        fail "chosen platform ($how)" "expected status 1 and Qt's report"
done

# The offscreen platform needs no display: the window is made and binds its
# UDP socket, and the program runs until it is stopped.
udp_socket_open() {
    local inode
    for inode in $(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n'); do
        awk -v inode="$inode" 'NR > 1 && $10 == inode { found = 1 } END { exit !found }' \
            "/proc/$1/net/udp" && return 0
    done
    return 1
}
for how in "QT_QPA_PLATFORM=offscreen --" "-- -platform offscreen"; do
    # shellcheck disable=SC2086
    launch $how
    started=no
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        udp_socket_open "$pid" && { started=yes; break; }
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    status=0
    wait "$pid" || status=$?
    pid=""
    out=$(cat out) err=$(cat err)
    [ "$started" = yes ] && ! grep -q '^telvo:' err || fail "offscreen ($how)" "expected a running window"
done

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "all start-up cases passed"
