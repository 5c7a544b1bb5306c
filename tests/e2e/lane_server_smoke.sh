#!/usr/bin/env bash
# Runs the datawire-sim program and the lane-server program in a fresh working folder on ports
# the system picks, tries them with tessgate-lane as an integrator would (greeting, "Login
# Verified.", "Queued:045:000", the host's approved reply over Datawire), then stops the server
# with SIGTERM and expects a clean exit.
set -euo pipefail
server=$1
lane=$2
sim=$3
work=$(mktemp -d)
pid=""
simpid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"' EXIT
umask 077

mkfifo "$work/sim.out"
"$sim" --hosts 2 --ca-file "$work/ca.pem" >"$work/sim.out" 2>"$work/sim.err" &
simpid=$!
exec 4<"$work/sim.out"
hosts=()
while read -r -t 60 word index address <&4; do
  [ "$word" = "host" ] && hosts+=("$address")
  [ "$word" = "ready" ] && break
done
[ "${#hosts[@]}" -eq 2 ] || { echo "datawire-sim did not list its hosts"; cat "$work/sim.err"; exit 1; }
# Parameters 0 to 21; 7 and 8 are the discovery hosts.
printf '3;21;99032159997;00000000001;0001;00010203040506070809;N;0;%s;%s;N;;N;Y;N;0;1;;5551234;3;1;;;' \
  "${hosts[0]}" "${hosts[1]}" >"$work/MerchantParams.dat"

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
[tls]
ca_file = $work/ca.pem
INI
chmod 600 "$work/tessgate.ini"  # it holds the pass phrases: the server refuses it otherwise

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
grep -q "RESPONSE from ValueLink ->" "$work"/CORVANE_LOGS/*.log
kill -TERM "$simpid"
wait "$simpid" || true
simpid=""
echo "smoke test passed"
