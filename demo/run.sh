#!/usr/bin/env bash
# Runs the hub in the foreground with the demo configuration kept in this
# repository (nothing under /etc is needed). Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bin/tarnweld-core"

# The demo keeps its device secret inside the build tree, so the password
# encryption of `tarnweld-core -e` works without touching /etc.
export TARNWELD_SECRET_KEY_FILE="${TARNWELD_SECRET_KEY_FILE:-$build/demo/secret.key}"
mkdir -p "$build/demo"

"$bin" --version
cat <<HINT
Information server: http://127.0.0.1:1520/ (user "user"). It refuses every
request until demo/infoserver.cfg holds a password; make one with
  TARNWELD_SECRET_KEY_FILE=$TARNWELD_SECRET_KEY_FILE $bin -e
and paste the printed line into "password". Log ring: $build/demo/logs/
HINT
# --- PN532 NFC reader: an emulated reader on /tmp/tarnweld-demo-pn532 (the
# port in demo/di-pn532.cfg), driven through the named pipe below; it ends
# when the hub does.
pn532_control="$build/demo/pn532.ctl"
if [ -x "$build/bin/pn532-sim" ]; then
  "$build/bin/pn532-sim" --link /tmp/tarnweld-demo-pn532 --control "$pn532_control" </dev/null >"$build/demo/pn532-sim.log" 2>&1 &
  pn532_pid=$!
  hub_pid=$$
  ( while kill -0 "$hub_pid" 2>/dev/null; do sleep 1; done; kill "$pn532_pid" 2>/dev/null ) &
  echo "PN532 reader: tap a card with  echo \"card 04A1B2C3\" > $pn532_control  (see demo/README.md)"
fi
# --- end PN532
# --- Secure beacon: di-securebeacon reads its master secret from a file that
# only the owner may read (demo/di-securebeacon.cfg names it). The demo makes
# a random one in the build tree once; a real deployment provisions its own.
beacon_secret="$build/demo/beacon-master.secret"
if [ ! -e "$beacon_secret" ]; then
  ( umask 077; head -c 32 /dev/urandom >"$beacon_secret" )
fi
chmod 600 "$beacon_secret"
# --- end secure beacon
# --- KTR540 BLE module: a simulated module on /tmp/tarnweld-demo-ktr540 (the
# port in demo/di-ktr540.cfg) with two advertising devices; it ends when the
# hub does.
if [ -x "$build/bin/ktr540-sim" ]; then
  "$build/bin/ktr540-sim" --link /tmp/tarnweld-demo-ktr540 --interval-ms 2000 \
    --advertise AABBCCDDEEFF:-60:02010603030F18 \
    --advertise 112233445566:-75:0201060909546172 </dev/null >"$build/demo/ktr540-sim.log" 2>&1 &
  ktr540_pid=$!
  ktr540_hub_pid=$$
  ( while kill -0 "$ktr540_hub_pid" 2>/dev/null; do sleep 1; done; kill "$ktr540_pid" 2>/dev/null ) &
  echo "KTR540 BLE module: simulated on /tmp/tarnweld-demo-ktr540 (commands it receives: $build/demo/ktr540-sim.log)"
fi
# --- end KTR540

cd "$root/demo"
exec "$bin" -c "$root/demo/tarnweld-core.cfg"
