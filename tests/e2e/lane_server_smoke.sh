#!/usr/bin/env bash
# Runs the lane-server program in a fresh working folder on a port the system picks, tries it
# with tessgate-lane as an integrator would (greeting, "Login Verified.", "Queued:045:000", the
# stand-in's approved reply), then stops it with SIGTERM and expects a clean exit.
set -euo pipefail
server=$1
lane=$2
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
umask 077
cat >"$work/tessgate.ini" <<INI
[crypto]
lane_passphrase = smoke lane phrase
portal_passphrase = smoke portal phrase
passphrase_even_add = 11
passphrase_odd_add = 5
key_store_dir = keys
[params]
default_phone_number = 5551234
[lanes]
port = 0
INI

mkfifo "$work/server.out"
"$server" --workdir "$work" >"$work/server.out" 2>"$work/server.err" &
pid=$!
exec 3<"$work/server.out"
line=""
read -r -t 60 line <&3 || true  # the key pair is made and the listener opened first
port=$(sed -n 's/^listening on port \([0-9][0-9]*\)$/\1/p' <<<"$line")
[ -n "$port" ] || { echo "lane-server did not report its port: $line"; cat "$work/server.err"; exit 1; }

out=$("$lane" --ini "$work/tessgate.ini" --port "$port" --header SMOKE)
echo "$out"
grep -q "CONNECTED to QVT_IP! -- Password ?" <<<"$out"
grep -q "Login Verified." <<<"$out"
grep -q "server answered the nonce correctly" <<<"$out"
grep -q "Queued:045:000" <<<"$out"
grep -q "<CmdStatus>Approved</CmdStatus>" <<<"$out"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { echo "lane-server exited with $status"; exit 1; }
grep -q "Request ->" "$work"/CORVANE_LOGS/*.log
echo "smoke test passed"
