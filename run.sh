#!/usr/bin/env bash
# Installs what is missing, builds, and starts the lane server in the working folder (default:
# ./work, or the folder given as the first argument). When the folder has no tessgate.ini yet, a
# starter one is written (mode 0600) with newly generated lane and portal pass phrases. When it
# has no merchant parameters (MerchantParams.dat) yet, the Datawire simulator (datawire-sim) is
# started as the host and a starter parameter set naming its hosts is written.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel
workdir="${1:-work}"
mkdir -p "$workdir"
ini="$workdir/tessgate.ini"
if [ ! -e "$ini" ]; then
  phrase() { tr -dc 'A-Za-z0-9' </dev/urandom | head -c 40 || true; }
  small() { echo $(( $(od -An -N1 -tu1 /dev/urandom) % 64 + 1 )); }
  (
    umask 077
    cat >"$ini" <<INI
; Starter settings written by run.sh. The lanes must use the same [crypto] values.
[crypto]
lane_passphrase = $(phrase)
portal_passphrase = $(phrase)
passphrase_even_add = $(small)
passphrase_odd_add = $(small)
[params]
; The host's dial-in number (placeholder until the merchant's is known).
default_phone_number = 18005550100
[lanes]
port = 9100
INI
  )
  chmod 600 "$ini"
  echo "run.sh: wrote a starter $ini with new pass phrases (mode 0600)"
fi
if [ ! -e "$workdir/MerchantParams.dat" ] || [ -e "$workdir/.simulated-host" ]; then
  ./build/tools/dwsim/datawire-sim --hosts 2 --ca-file "$workdir/sim-ca.pem" \
    --ports-file "$workdir/sim-ports.txt" >"$workdir/sim.out" 2>&1 &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q '^ready' "$workdir/sim.out" 2>/dev/null && break; sleep 0.1; done
  mapfile -t hosts < <(sed -n 's/^host [0-9]* //p' "$workdir/sim.out")
  (
    umask 077
    # Parameters 0 to 21: a test merchant whose discovery hosts 7 and 8 are the simulator's.
    printf '3;21;99032159997;00000000001;0001;00010203040506070809;N;0;%s;%s;N;;N;Y;N;0;1;;18005550100;3;1;;;' \
      "${hosts[0]}" "${hosts[1]}" >"$workdir/MerchantParams.dat"
  )
  touch "$workdir/.simulated-host"
  grep -q '^ca_file' "$ini" || printf '[tls]\nca_file = sim-ca.pem\n' >>"$ini"
  echo "run.sh: datawire-sim is the host (${hosts[*]}); its control channel: see $workdir/sim.out"
  ./build/tools/lane-server/lane-server --workdir "$workdir"
else
  exec ./build/tools/lane-server/lane-server --workdir "$workdir"
fi
