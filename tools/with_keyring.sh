#!/usr/bin/env bash
# Runs a command in a D-Bus session of its own, with a Secret Service (GNOME Keyring) whose
# login keyring is open, under a temporary HOME: the user's own keyring is never touched.
# A second bus with no Secret Service on it is given in TELVO_TEST_BARE_BUS.
#   with_keyring.sh COMMAND [ARG...]
#
# The daemons get none of the caller's pipes and are stopped by their pids when the command
# ends: a daemon outliving the command while holding its standard output would keep a
# caller that reads to the end (CTest's test discovery does) waiting for ever.
set -euo pipefail
# Listing a test program's tests (CTest does it at build time) needs no keyring.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
home=$(mktemp -d)
daemons=()
stop_daemons() {
  ((${#daemons[@]})) && kill "${daemons[@]}" 2>/dev/null
  rm -rf "$home"
}
trap stop_daemons EXIT
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# No display: nothing may pop up a prompt, and no bus is found by way of X11.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# The session bus's own configuration without its service folders: nothing is started on
# demand, so the only Secret Service is the one started below. Its chatter (it can't raise
# its file limit in a container) is not the command's.
sed '/standard_session_servicedirs/d' /usr/share/dbus-1/session.conf >"$home/bus.conf"
start_bus() {
  local address pid
  { read -r address; read -r pid; } < <(
    dbus-daemon --config-file="$home/bus.conf" --fork --print-address=1 --print-pid=1 \
      </dev/null 2>/dev/null)
  daemons+=("$pid")
  printf -v "$1" %s "$address"
}
start_bus TELVO_TEST_BARE_BUS
start_bus DBUS_SESSION_BUS_ADDRESS
export TELVO_TEST_BARE_BUS DBUS_SESSION_BUS_ADDRESS

# The first unlock makes the login keyring with this password and opens it.
gnome-keyring-daemon --foreground --unlock --components=secrets \
  < <(echo telvo-test) >/dev/null 2>&1 &
daemons+=("$!")
gdbus wait --session --timeout 20 org.freedesktop.secrets >/dev/null

"$@"
