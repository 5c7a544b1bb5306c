#!/usr/bin/env bash
# Installs what is missing, builds, and starts the lane server in the working folder (default:
# ./work, or the folder given as the first argument). When the folder has no tessgate.ini yet, a
# starter one is written (mode 0600) with newly generated lane and portal pass phrases.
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
exec ./build/tools/lane-server/lane-server --workdir "$workdir"
