#!/usr/bin/env bash
# telvo-rcon and a real Secret Service (run under tools/with_keyring.sh): a server entry
# without a password takes the keyring's, --remember-password and --forget-password change
# it, a refused one is left alone, and with no keyring nothing is sent.
#   keyring_process_test.sh TELVO_RCON FAKEQW
set -euo pipefail
rcon=$(realpath "$1")
fakeqw=$(realpath "$2")
work=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

"$fakeqw" --password secret >server.log 2>&1 &
server=$!
for _ in $(seq 100); do grep -q listening server.log && break; sleep 0.1; done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' server.log)
[ -n "$port" ] || { echo "fake server did not start"; exit 1; }
entry=127.0.0.1:$port
fail() { echo "FAIL: $*"; exit 1; }
kept() { secret-tool lookup service telvo server "$1" || true; }
requests() { grep -c 'rcon "' server.log || true; }

# Stored from a shell, used by an entry without a password.
printf %s secret | secret-tool store --label="Telvo $entry" service telvo server "$entry"
out=$("$rcon" "$entry" status </dev/null) || fail "keyring password: exit $?"
grep -q 'current map' <<<"$out" || fail "keyring password: no reply"
echo "a keyring password is taken"

# A refused password stays as it was: the keyring is the user's.
printf %s wrong | secret-tool store --label="Telvo $entry" service telvo server "$entry"
status=0; "$rcon" "$entry" status </dev/null 2>err || status=$?
[ "$status" -eq 1 ] || fail "refused: exit $status"
[ "$(kept "$entry")" = wrong ] || fail "refused: the keyring changed"
echo "a refused keyring password exits 1 and is left alone"

# Remembered from --password-file, then forgotten.
printf 'secret\nstatus\n' | "$rcon" --password-file - --remember-password "$entry" ||
  fail "remember: exit $?"
[ "$(kept "$entry")" = secret ] || fail "remember: keyring holds '$(kept "$entry")'"
"$rcon" "$entry" status </dev/null >/dev/null || fail "remembered password: exit $?"
"$rcon" --remember-password 127.0.0.1 --password-file <(echo other) ||
  fail "remember with the default port: exit $?"
[ "$(kept 127.0.0.1:27500)" = other ] || fail "the default port is not in the label"
"$rcon" --forget-password "$entry" 2>err || fail "forget: exit $?"
[ -z "$(kept "$entry")" ] || fail "forget: still there"
[ ! -s err ] || fail "forget said: $(cat err)"
"$rcon" --forget-password "$entry" 2>err || fail "forget twice: exit $?"
grep -qxF "telvo-rcon: the keyring held no password for $entry" err ||
  fail "forget twice said: $(cat err)"
[ "$(kept 127.0.0.1:27500)" = other ] || fail "forget took another server's"
echo "--remember-password stores, --forget-password removes"

# No Secret Service on the bus, no bus at all, a locked keyring: said, and nothing sent.
before=$(requests)
for bus in "$TELVO_TEST_BARE_BUS" unix:path=/nonexistent/bus; do
  status=0
  DBUS_SESSION_BUS_ADDRESS=$bus "$rcon" "$entry" status </dev/null 2>err || status=$?
  [ "$status" -eq 2 ] || fail "no keyring: exit $status"
  grep -q '^telvo-rcon: the desktop keyring (Secret Service) can.t be used: ' err ||
    fail "no keyring said: $(cat err)"
  grep -q "no password for $entry" err || fail "no keyring: no error for the entry"
  status=0
  printf 'secret\n' | DBUS_SESSION_BUS_ADDRESS=$bus \
    "$rcon" --password-file - --remember-password "$entry" 2>err || status=$?
  [ "$status" -eq 2 ] || fail "remember with no keyring: exit $status"
  grep -q 'nothing was changed' err || fail "remember with no keyring said: $(cat err)"
done
printf %s secret | secret-tool store --label="Telvo $entry" service telvo server "$entry"
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
  --method org.freedesktop.Secret.Service.Lock \
  "[objectpath '/org/freedesktop/secrets/collection/login']" >/dev/null
status=0
"$rcon" "$entry" status </dev/null 2>err || status=$?
[ "$status" -eq 2 ] || fail "locked keyring: exit $status"
grep -q '^telvo-rcon: the desktop keyring (Secret Service) is locked' err ||
  fail "locked keyring said: $(cat err)"
[ "$(requests)" = "$before" ] || fail "no keyring: something was sent"
# A password given otherwise still works.
DBUS_SESSION_BUS_ADDRESS=$TELVO_TEST_BARE_BUS "$rcon" "secret@$entry" status </dev/null >/dev/null ||
  fail "password in SERVER with no keyring: exit $?"
echo "no keyring: said, nothing sent; a password in SERVER still works"
