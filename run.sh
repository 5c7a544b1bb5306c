#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tessgate in a demo working folder (./demo, or the
# folder given) beside the bundled simulators, set up as a real site would be:
#   - datawire-sim plays the Datawire hosts (with the ValueLink host emulator behind them),
#   - portal-sim plays the parameter portal, and portal-download fetches the merchant parameters
#     from it (the discovery hosts in them are datawire-sim's),
#   - tessgate.ini (mode 0600) holds pass phrases generated on the first run, the lane port
#     picked free on the first run (both kept on later runs), the simulators' hosts and their
#     test CA as [tls] ca_file; nothing reaches beyond 127.0.0.1.
# With a display the window opens; without one the same program runs on Qt's offscreen platform
# and logs to the working folder. Ctrl-C stops the server, then the simulators. When the server
# does not start, run.sh shows why: what it wrote to standard error and the log's last lines.
#
# A folder whose server already runs (its lock tessgate.lock is held) is left as it is: run.sh
# names the process that holds it and exits with status 1 before it builds or writes anything.
#
# Usage: ./run.sh [--demo] [FOLDER]
#   --demo   also drives tessgate-lane through Sales, a Balance, a decline and a host time-out
#            with its reversal, printing each reply, and then keeps everything running. Beside a
#            running ./run.sh on the same folder it drives that site's lanes (the port from its
#            tessgate.ini) and its simulator, changes nothing else, and ends.
# Environment:
#   TESSGATE_PROGRAM        the server program to run (default BUILD/app/tessgate; the headless
#                           BUILD/app/lane-server/lane-server runs the same server without the window)
#   TESSGATE_BUILD_DIR      the build folder BUILD (default build, beside this script)
#   TESSGATE_RUN_NO_BUILD=1 skips the install and the build: the programs already built in BUILD
#                           are run (tests run run.sh so against the build they test)
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")"

demo=0
workdir=demo
for arg in "$@"; do
  case "$arg" in
    --demo) demo=1 ;;
    -h | --help)
      sed -n '2,/^[^#]/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "run.sh: unknown option $arg (try --help)" >&2
      exit 2
      ;;
    *) case "$arg" in /*) workdir=$arg ;; *) workdir=$caller/$arg ;; esac ;;
  esac
done

build=${TESSGATE_BUILD_DIR:-build}
tools=$build/tools
program=${TESSGATE_PROGRAM:-$build/app/tessgate}
[ -d "$workdir" ] && workdir=$(cd "$workdir" && pwd)
sim=$workdir/sim
ini=$workdir/tessgate.ini
log_dir=$workdir/CORVANE_LOGS
log_file() { ls -t "$log_dir"/QVT*.log 2>/dev/null | sed -n 1p || true; }

# One value of the site's tessgate.ini: setting SECTION KEY prints it ("" when absent).
setting() {
  [ -f "$ini" ] || return 0
  awk -v want="[$1]" -v key="$2" '
    /^[ \t]*\[/ { section = $0; gsub(/[ \t]/, "", section); next }
    section == want && $0 ~ "^[ \t]*" key "[ \t]*=" {
      sub("^[ \t]*" key "[ \t]*=[ \t]*", ""); sub(/[ \t\r]+$/, ""); print; exit
    }' "$ini"
}

# The process id in the folder's lock when a server holds it (status 0), else status 1; status 2
# when the lock file cannot be tested.
holder_of_folder() {
  local lock=$workdir/tessgate.lock status=0
  [ -f "$lock" ] || return 1
  flock -n -E 75 "$lock" true 2>/dev/null || status=$?
  case $status in
    0) return 1 ;;
    75) tr -dc '0-9' <"$lock"; echo; return 0 ;;
    *)
      echo "run.sh: cannot tell whether a server runs in $workdir: flock -n $lock failed" >&2
      return 2
      ;;
  esac
}

# The port lanes reach the running site on: its [lanes] port, or (a site that let the system
# pick one) the port its log says the server listens on.
running_lane_port() {
  local port
  port=$(setting lanes port)
  if [ -z "$port" ] || [ "$port" = 0 ]; then
    port=$(cat "$log_dir"/QVT*.log 2>/dev/null |
      sed -n 's/.*TCP\/IP Server (\([0-9]*\)) initialized successfully.*/\1/p' | tail -1)
  fi
  echo "$port"
}

# One command on datawire-sim's control channel; prints its answer ("OK ..." or "ERR ...", and
# the lines of a listing).
control_port=""
control() {
  local answer count i line
  exec 7<>"/dev/tcp/127.0.0.1/$control_port"
  printf '%s\n' "$*" >&7
  IFS= read -r answer <&7
  answer=${answer%$'\r'}
  echo "$answer"
  if [ "$1" = messages ] || [ "$1" = requests ] || [ "$1" = hosts ] || [ "$1" = problems ]; then
    count=${answer#OK }
    for ((i = 0; i < count; i++)); do
      IFS= read -r line <&7
      echo "${line%$'\r'}"
    done
  fi
  exec 7<&-
}

# The demo: lanes at Tessgate on $port, Tessgate at the Datawire simulator (its control channel
# on $control_port, when known).
run_demo() {
  local invoice=2000 card=6006491234560001 other=6006491234560002 before after count
  # One request through tessgate-lane; prints the acknowledgement and the reply in one line.
  lane() {
    local what=$1
    shift
    invoice=$((invoice + 1))
    local out
    out=$("$tools/laneclient/tessgate-lane" --ini "$ini" --port "$port" --header LANE01 TStream=Transaction \
      MerchantID=1 TranType=PrePaid InvoiceNo=$invoice RefNo=$invoice ExpDate=1230 "$@" 2>&1) || true
    local code status text balance reply
    reply=$(sed -n '/^reply /,$p' <<<"$out")
    if grep -Eq '^reply +[0-9]{6} ' <<<"$reply"; then  # an error reply, shown on one line
      read -r _ code status text <<<"$(sed -n 1p <<<"$reply")"
      balance=""
    else
      code=$(sed -n 's/.*<QVTXReturnCode>\(.*\)<\/QVTXReturnCode>.*/\1/p' <<<"$reply")
      status=$(sed -n 's/.*<CmdStatus>\(.*\)<\/CmdStatus>.*/\1/p' <<<"$reply")
      text=$(sed -n 's/.*<TextResponse>\(.*\)<\/TextResponse>.*/\1/p' <<<"$reply")
      balance=$(sed -n 's/.*<Balance>\(.*\)<\/Balance>.*/\1/p' <<<"$reply")
    fi
    [ -n "$reply" ] || { code="------" status="no reply:" text=$(tail -1 <<<"$out"); }
    if grep -q '^ack ' <<<"$out"; then
      local ack
      ack=$(sed -n 's/^ack *//p' <<<"$out")
      printf '  %-34s ack %s\n' "$what" "$ack"
    fi
    printf '  %-34s reply %s %s%s%s\n' "$what" "$code" "$status" "${text:+ \"$text\"}" "${balance:+ balance $balance}"
  }
  echo
  echo "== demo: lanes at Tessgate on port $port, Tessgate at the Datawire simulator (cards start at 100.00)"
  lane "Sale 12.50 on ...0001" TranCode=Sale AcctNo=$card Purchase=12.50
  lane "Sale 7.25 on ...0001" TranCode=Sale AcctNo=$card Purchase=7.25
  lane "Sale 30.00 on ...0002" TranCode=Sale AcctNo=$other Purchase=30.00
  lane "Balance of ...0001" TranCode=Balance AcctNo=$card
  if [ -z "$control_port" ]; then
    echo "  (no datawire-sim control channel in $sim: the decline and the time-out are left out)"
    return 0
  fi
  control decline 05 1 >/dev/null
  lane "Sale 5.00 on ...0002 (declined)" TranCode=Sale AcctNo=$other Purchase=5.00
  echo "  (the host now stays silent for one Sale: Tessgate waits its 35 s, then reverses it)"
  before=$(control balance $other)
  count=$(control messages | sed -n 1p)
  count=${count#OK }
  control fault transaction silence once >/dev/null
  lane "Sale 20.00 on ...0002 (time-out)" TranCode=Sale AcctNo=$other Purchase=20.00
  control wait messages $((count + 2)) 30000 >/dev/null || true
  control messages | awk '$2 == "0704" {print "  reversal at the host: message " $1 ", type 0704, response " $3}' | tail -1
  after=$(control balance $other)
  echo "  balance of ...0002 at the host: ${before#OK } before the time-out, ${after#OK } after its reversal (minor units)"
}

# A site whose server runs is left alone; --demo drives its lanes instead.
leave_running_site_alone() {
  local holder status=0
  holder=$(holder_of_folder) || status=$?
  [ $status -eq 1 ] && return 0
  [ $status -eq 0 ] || exit 1
  if [ $demo -eq 0 ]; then
    echo "run.sh: a Tessgate server already runs in $workdir (process id ${holder:-unknown}); nothing was changed." >&2
    echo "run.sh: stop it first (Ctrl-C in its run.sh), or drive its lanes with ./run.sh --demo $workdir" >&2
    exit 1
  fi
  port=$(running_lane_port)
  if [ -z "$port" ]; then
    echo "run.sh: a Tessgate server runs in $workdir (process id ${holder:-unknown}), but neither its tessgate.ini nor its log tells its lane port" >&2
    exit 1
  fi
  if [ ! -x "$tools/laneclient/tessgate-lane" ]; then
    echo "run.sh: $tools/laneclient/tessgate-lane was not built" >&2
    exit 1
  fi
  if [ -f "$sim/datawire.ports" ]; then
    control_port=$(awk '$1 == "control" {print $2}' "$sim/datawire.ports")
    control_port=${control_port##*:}
  fi
  echo "run.sh: a Tessgate server already runs in $workdir (process id ${holder:-unknown}): driving its lanes on port $port; nothing else is changed"
  run_demo
  echo "== demo done; the traffic is in the running site's window (or $(log_file))."
  exit 0
}

leave_running_site_alone
if [ "${TESSGATE_RUN_NO_BUILD:-0}" != 1 ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --parallel
fi
if [ ! -x "$program" ]; then
  echo "run.sh: $program was not built; see the build output above (TESSGATE_PROGRAM names another server program)" >&2
  exit 1
fi
# The build took a while: look again before anything in the folder is written.
leave_running_site_alone

mkdir -p "$sim"
workdir=$(cd "$workdir" && pwd)
rm -f "$sim"/*.ports "$sim"/*.port

# Each program runs in a process group of its own, so Ctrl-C reaches this script alone and the
# programs are stopped in order below.
set -m
pids=()
server_pid=""
control_port=""
stop_all() {
  trap - INT TERM EXIT
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    echo "run.sh: stopping the server"
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  echo "run.sh: stopping the simulators"
  [ -n "$control_port" ] && control quit >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

# Waits (bounded) until a file exists and is not empty.
wait_for_file() {
  local file=$1 what=$2 i
  for ((i = 0; i < 300; i++)); do
    [ -s "$file" ] && return 0
    sleep 0.1
  done
  echo "run.sh: $what did not start (see $sim)" >&2
  exit 1
}

# Pass phrases: generated on the first run, kept afterwards (the lanes share them). The random
# bytes are read in full before they are filtered: nothing writes into a pipe already closed.
phrase() {
  local chars=""
  while [ ${#chars} -lt 40 ]; do chars+=$(head -c 600 /dev/urandom | tr -dc 'A-Za-z0-9'); done
  printf '%s' "${chars:0:40}"
}
small() { echo $(($(od -An -N1 -tu1 /dev/urandom) % 64 + 1)); }
lane_phrase=$(setting crypto lane_passphrase)
portal_phrase=$(setting crypto portal_passphrase)
even_add=$(setting crypto passphrase_even_add)
odd_add=$(setting crypto passphrase_odd_add)
if [ -z "$lane_phrase" ]; then
  lane_phrase=$(phrase) portal_phrase=$(phrase) even_add=$(small) odd_add=$(small)
  echo "run.sh: new pass phrases for $ini (mode 0600); lanes use the same [crypto] values"
fi
# The lane port: picked free on the first run, kept afterwards (lanes, and every restart of the
# server's interfaces, find it there).
lane_port=$(setting lanes port)
if [ -z "$lane_port" ] || [ "$lane_port" = 0 ]; then
  lane_port=$("$tools/laneclient/tessgate-lane" --free-port)
  echo "run.sh: lane port $lane_port picked for the demo site (kept in $ini)"
fi
write_ini() {  # the site's settings; the simulator sections once their ports are known
  (
    umask 077
    cat >"$ini.tmp" <<INI
; Written by run.sh for the demo site; rewritten on every run (the [crypto] values and the lane
; port are kept).
[crypto]
lane_passphrase = $lane_phrase
portal_passphrase = $portal_phrase
passphrase_even_add = $even_add
passphrase_odd_add = $odd_add
key_store_dir = keys
[lanes]
; Picked free on the first run; a real site uses 9100.
port = $lane_port
[params]
default_phone_number = 18005550100
[tls]
ca_file = sim/ca.pem
INI
    cat "$@" >>"$ini.tmp" </dev/null
    chmod 600 "$ini.tmp"
    mv "$ini.tmp" "$ini"
  )
}
write_ini

echo "run.sh: starting datawire-sim (Datawire hosts and the ValueLink host emulator)"
"$tools/dwsim/datawire-sim" --hosts 2 --ca-file "$sim/datawire-ca.pem" --control-port 0 \
  --ports-file "$sim/datawire.ports" >"$sim/datawire-sim.log" 2>&1 &
pids+=("$!")
wait_for_file "$sim/datawire.ports" datawire-sim
host0=$(awk '$1 == "host" && $2 == 0 {print $3}' "$sim/datawire.ports")
host1=$(awk '$1 == "host" && $2 == 1 {print $3}' "$sim/datawire.ports")
control_port=$(awk '$1 == "control" {print $2}' "$sim/datawire.ports")
control_port=${control_port##*:}

echo "run.sh: starting portal-sim (the parameter portal)"
cat >"$sim/portal-values.txt" <<VALUES
# The merchant parameters the demo portal hands out: datawire-sim's hosts for service discovery.
1=99022879997
7=$host0
8=$host1
11=N
14=0
VALUES
"$tools/portalsim/portal-sim" --ca-out "$sim/portal-ca.pem" --settings "$ini" --values "$sim/portal-values.txt" \
  --device-id DEMO-DEVICE --machine-id DEMO-MACHINE --port-file "$sim/portal.port" >"$sim/portal-sim.log" 2>&1 &
pids+=("$!")
wait_for_file "$sim/portal.port" portal-sim
cat "$sim/datawire-ca.pem" "$sim/portal-ca.pem" >"$sim/ca.pem"
cat >"$sim/site.ini" <<INI
[datawire]
primary_host = $host0
secondary_host = $host1
[portal]
primary_server = 127.0.0.1:$(cat "$sim/portal.port")
device_id = DEMO-DEVICE
machine_id = DEMO-MACHINE
INI
write_ini "$sim/site.ini"

echo "run.sh: downloading the merchant parameters from the portal"
"$build/app/portal-download/portal-download" --workdir "$workdir"
mkdir -p "$log_dir"

# The lines of a text indented, or "(nothing)".
indented() { if [ -n "$1" ]; then sed 's/^/  /' <<<"$1"; else echo "  (nothing)"; fi; }

# Starts the server program and sets $port once it listens (the log line it writes then). A
# server that ends, or whose lane server fails to start, stops the wait at once: run.sh then shows
# what the server said and the log's last lines, and stops everything.
start_server() {
  local program=$1 args=(--workdir "$workdir") mark i since said
  if [ "$(basename "$program")" = tessgate ]; then
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      export QT_QPA_PLATFORM=offscreen
      echo "run.sh: no display: running tessgate on Qt's offscreen platform; it logs to $log_dir"
    fi
  fi
  mark=$(cat "$log_dir"/QVT*.log 2>/dev/null | wc -c)
  echo "run.sh: starting $program"
  "$program" "${args[@]}" >"$workdir/server.out" 2>&1 &
  server_pid=$!
  port=""
  for ((i = 0; i < 600; i++)); do
    since=$(cat "$log_dir"/QVT*.log 2>/dev/null | tail -c +"$((mark + 1))")
    port=$(sed -n 's/.*TCP\/IP Server (\([0-9]*\)) initialized successfully.*/\1/p' <<<"$since" | sed -n 1p)
    [ -z "$port" ] || break
    kill -0 "$server_pid" 2>/dev/null || break
    grep -q 'Failed to initialize TCP/IP Server\|Interfaces Stopped\.' <<<"$since" && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    # What the server said, without the offscreen platform's chatter; the log without its rules.
    echo "run.sh: the server did not start listening for lanes. It said ($workdir/server.out):" >&2
    said=$(tr -d '\r' <"$workdir/server.out" | grep -v 'This plugin does not support\|^qt\.[a-z.]*: ' || true)
    indented "$said" >&2
    echo "run.sh: the last lines of its log ($(log_file)):" >&2
    since=$(cat "$log_dir"/QVT*.log 2>/dev/null | tail -c +"$((mark + 1))" | tr -d '\r' | grep -v '^----------$' |
      tail -n 12 || true)
    indented "$since" >&2
    exit 1
  fi
}

start_server "$program"
echo "run.sh: Tessgate is listening for lanes on port $port (log: $(log_file))"
echo "run.sh: try a lane:  $tools/laneclient/tessgate-lane --ini $ini --port $port"

if [ $demo -eq 1 ]; then
  run_demo
  echo "== demo done; the traffic is in the window (or $(log_file)). Ctrl-C stops everything."
fi

wait "$server_pid" || true
server_pid=""
