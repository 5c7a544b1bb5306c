#!/usr/bin/env bash
# run.sh as a new user and a site's support engineer meet it, against the programs of one build
# (TESSGATE_RUN_NO_BUILD=1: no install, no build) in scratch folders:
#   - the first run (SIGPIPE ignored, as some terminals and CI runners have it) picks a lane port,
#     writes it to tessgate.ini and starts the site, without broken-pipe noise;
#   - a second run.sh on the folder says which process runs it, changes nothing and fails;
#   - run.sh --demo beside it drives the running site's lanes and changes nothing else;
#   - a site whose lane port another server holds does not start: run.sh shows the server's
#     reason, which names [lanes] port and the port, and the log's last lines;
#   - a later run keeps the lane port.
# Everything listens on 127.0.0.1 on ports the system picks; each wait polls with a deadline.
# Usage: run_sh_test.sh SOURCE_DIR BUILD_DIR SERVER_PROGRAM
set -euo pipefail
src=$1
build=$2
server_program=$3
scratch=$(mktemp -d)
site=$scratch/site
other=$scratch/other
mkdir -p "$scratch/run" "$scratch/run-other"
chmod 700 "$scratch/run" "$scratch/run-other"
export TESSGATE_RUN_NO_BUILD=1 TESSGATE_BUILD_DIR=$build TESSGATE_PROGRAM=$server_program
export XDG_RUNTIME_DIR=$scratch/run
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_in() {  # file text what
  grep -qF -- "$2" "$1" || {
    fail "$3: \"$2\" not in $1"
    sed 's/^/    | /' "$1"
  }
}

first_pid=""
# Stops a run.sh started in the background (it stops its server and simulators), bounded.
stop_run() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "run.sh $pid did not stop within 60 s"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_run "$first_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts run.sh on the site in the background (its pid in first_pid); waits until it says the
# site listens and sets listening to the port it names ("" when it did not start).
listening=""
start_site() {
  local out=$1 i
  (
    trap '' PIPE
    exec "$src/run.sh" "$site"
  ) >"$out" 2>&1 &
  first_pid=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q 'Tessgate is listening for lanes on port' "$out" && break
    kill -0 "$first_pid" 2>/dev/null || break
    sleep 0.1
  done
  listening=$(sed -n 's/.*Tessgate is listening for lanes on port \([0-9]*\).*/\1/p' "$out" | sed -n 1p)
}

# What a run beside the running site must leave as it is.
snapshot() {
  (cd "$site" && md5sum tessgate.ini tessgate.lock MerchantParams.dat server.out sim/*.pem sim/*.port sim/*.ports \
    sim/site.ini sim/portal-values.txt)
}

ini_port() { sed -n 's/^port *= *//p' "$1/tessgate.ini"; }

echo "== the first run"
start_site "$scratch/first.out"
port=$listening
if [ -z "$port" ]; then
  fail "the first run did not start the site"
  sed 's/^/    | /' "$scratch/first.out"
  exit 1
fi
[ "$port" != 0 ] || fail "the lane port is 0"
[ "$(ini_port "$site")" = "$port" ] || fail "tessgate.ini's [lanes] port $(ini_port "$site") is not the port $port"
if grep -q 'write error\|Broken pipe' "$scratch/first.out"; then
  fail "broken-pipe noise with SIGPIPE ignored"
  sed 's/^/    | /' "$scratch/first.out"
fi
holder=$(tr -dc '0-9' <"$site/tessgate.lock")
before=$(snapshot)

echo "== a second run on the folder"
status=0
timeout 60 "$src/run.sh" "$site" >"$scratch/second.out" 2>&1 || status=$?
[ $status -ne 0 ] && [ $status -ne 124 ] || fail "the second run ended with status $status"
expect_in "$scratch/second.out" "a Tessgate server already runs in $site (process id $holder); nothing was changed." \
  "the second run"
[ "$(snapshot)" = "$before" ] || fail "the second run changed the site's files"

echo "== --demo beside the running site"
status=0
timeout 150 "$src/run.sh" --demo "$site" >"$scratch/demo.out" 2>&1 || status=$?
[ $status -eq 0 ] || fail "run.sh --demo beside the site ended with status $status"
expect_in "$scratch/demo.out" "driving its lanes on port $port; nothing else is changed" "the demo beside"
expect_in "$scratch/demo.out" "reply 000000 Approved balance 87.50" "the demo's first Sale"
expect_in "$scratch/demo.out" "reply 000000 Declined" "the demo's decline"
expect_in "$scratch/demo.out" "reversal at the host: message" "the demo's reversal"
[ "$(snapshot)" = "$before" ] || fail "run.sh --demo beside the site changed the site's files"
kill -0 "$first_pid" 2>/dev/null || fail "the first run.sh ended"

echo "== a site whose lane port another server holds"
mkdir -p "$other"
(umask 077 && printf '[lanes]\nport = %s\n' "$port" >"$other/tessgate.ini")
status=0
XDG_RUNTIME_DIR=$scratch/run-other timeout 120 "$src/run.sh" "$other" >"$scratch/other.out" 2>&1 || status=$?
[ $status -ne 0 ] && [ $status -ne 124 ] || fail "the site on a port in use ended with status $status"
expect_in "$scratch/other.out" "run.sh: the server did not start listening for lanes." "the port in use"
expect_in "$scratch/other.out" "Failed to start TCP/IP Server($port)!" "the port in use"
expect_in "$scratch/other.out" "[lanes] port $port (set in $other/tessgate.ini) is in use by another program." \
  "the port in use"
expect_in "$scratch/other.out" "run.sh: the last lines of its log" "the port in use"
flock -n "$other/tessgate.lock" true || fail "the refused site's server still runs"
[ "$(ini_port "$other")" = "$port" ] || fail "run.sh changed the refused site's lane port"

echo "== the site again: the same lane port"
stop_run "$first_pid"
first_pid=""
flock -n "$site/tessgate.lock" true || fail "the site's server still runs after run.sh stopped"
start_site "$scratch/again.out"
[ "$listening" = "$port" ] || fail "the site came back on port '$listening', not $port"
stop_run "$first_pid"
first_pid=""

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "run.sh: all behaviours as expected"
