#!/usr/bin/env bash
# Runs a command in a D-Bus session of its own, with a Secret Service (GNOME Keyring) whose
# login keyring is open, under a temporary HOME: the user's own keyring is never touched.
# A second bus with no Secret Service on it is given in TELVO_TEST_BARE_BUS.
#   with_keyring.sh COMMAND [ARG...]
set -euo pipefail
home=$(mktemp -d)
bare_pid=
trap '[ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null; rm -rf "$home"' EXIT
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# No display: nothing may pop up a prompt, and no bus is found by way of X11.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# The session bus's own configuration without its service folders: nothing can be started.
sed '/standard_session_servicedirs/d' /usr/share/dbus-1/session.conf >"$home/bare.conf"
{ read -r TELVO_TEST_BARE_BUS; read -r bare_pid; } < <(
  dbus-daemon --config-file="$home/bare.conf" --fork --print-address=1 --print-pid=1 2>/dev/null)
export TELVO_TEST_BARE_BUS

# The first unlock makes the login keyring with this password and opens it. The bus's own
# chatter (it can't raise its file limit in a container) is not the command's: fd 3 carries
# the command's standard error.
status=0
dbus-run-session -- bash -c '
  echo telvo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@" 2>&3 3>&-' with_keyring "$@" 3>&2 2>/dev/null || status=$?
exit "$status"
