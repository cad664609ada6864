#!/usr/bin/env bash
# The bash completion as bash runs it: options, files after options that take one, and
# the servers file's entries without their passwords, a host:port split at its colon.
set -euo pipefail
completion=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '# the EU servers\nsecret@127.0.0.1:27500\n  pw@with@at@qw.example.org:28000\r\n\nnoport\n' >servers
printf 'other@10.0.0.9:27501\n' >fleet
touch ktx.cfg

source "$completion"
failures=0
expect() {
    local line=$1 want=$2
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    _telvo_rcon
    local got="${COMPREPLY[*]}"
    if [[ $got != "$want" ]]; then
        echo "after '$line': got '$got', want '$want'"
        failures=$((failures + 1))
    fi
}

expect "telvo-rcon --ti" "--timeout"
expect "telvo-rcon --pa" "--password-file"
expect "telvo-rcon --rem" "--remember-password"
expect "telvo-rcon --forget-password q" "qw.example.org:28000"
expect "telvo-rcon " "127.0.0.1:27500 qw.example.org:28000"
expect "telvo-rcon 127.0.0.1:" "27500"
expect "telvo-rcon q" "qw.example.org:28000"
expect "telvo-rcon --servers fleet " "10.0.0.9:27501"
expect "telvo-rcon --servers=fleet 10" "10.0.0.9:27501"
expect "telvo-rcon -f kt" "ktx.cfg"
expect "telvo-rcon --timeout " ""
if grep -rq secret <(set); then
    echo "a password is left in the shell's variables"
    failures=$((failures + 1))
fi
exit $((failures > 0))
