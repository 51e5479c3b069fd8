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

# --- TNA service: the remote time-and-attendance service simulated on
# http://127.0.0.1:18080 (REST and Socket.IO, sim/tna-service; needs node and
# `npm ci` from scripts/install-deps.sh); it ends when the hub does.
tna_sim="$root/sim/tna-service"
if command -v node >/dev/null && [ -d "$tna_sim/node_modules/socket.io" ]; then
  node "$tna_sim/tna-service-sim.js" --port 18080 --tags 04A1B2C3,0A0B0C0D </dev/null >"$build/demo/tna-service-sim.log" 2>&1 &
  tna_sim_pid=$!
  tna_hub_pid=$$
  ( while kill -0 "$tna_hub_pid" 2>/dev/null; do sleep 1; done; kill "$tna_sim_pid" 2>/dev/null ) &
  echo "TNA service: simulated on http://127.0.0.1:18080 (log: $build/demo/tna-service-sim.log)"
fi
# --- end TNA service
# --- app-tna: the time-and-attendance application (demo/app-tna.cfg). Its
# backups and tag list are encrypted with a key from a file only the owner may
# read; the demo makes a random one in the build tree once. The buzzer is a
# GPIO value file in the build tree ("1" while it sounds).
tna_key="$build/demo/tna.key"
if [ ! -e "$tna_key" ]; then
  ( umask 077; head -c 24 /dev/urandom | base64 >"$tna_key" )
fi
chmod 600 "$tna_key"
mkdir -p "$build/demo/gpio/corvane:buzzer:enable" "$build/demo/tna"
[ -e "$build/demo/gpio/corvane:buzzer:enable/value" ] || echo 0 >"$build/demo/gpio/corvane:buzzer:enable/value"
echo "Time and attendance: punches in the hub log (\"TNA client\"), backups in $build/demo/tna/backup"
# --- end app-tna

# --- di-ubus: the system-bus module on a private bus (needs root and OpenWrt's
# ubusd/rpcd from scripts/install-deps.sh): ubusd on a socket in the build tree,
# rpcd over a demo UCI folder bound on /etc/config in a private mount
# namespace, and the "gatewayd"/"service" stand-ins, whose record shows every
# LED and GPIO call. The hub then runs a generated configuration with di-ubus
# added (device "QVH001-1", the gateway id the time-and-attendance application
# looks for). All of it ends when the hub does.
hub_config="$root/demo/tarnweld-core.cfg"
ubusd_bin=/usr/local/sbin/ubusd
rpcd_bin=/usr/local/sbin/rpcd
if [ -f "$build/lib/di-ubus.so" ] && [ -x "$build/bin/ubus-standins" ] && [ -x "$ubusd_bin" ] &&
   [ -x "$rpcd_bin" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  ubus_dir="$build/demo/ubus"
  ubus_sock="$ubus_dir/ubus.sock"
  mkdir -p "$ubus_dir/config" "$ubus_dir/staging"
  [ -e "$ubus_dir/config/network" ] ||
    printf "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n\toption netmask '255.255.255.0'\n" \
      >"$ubus_dir/config/network"
  [ -e "$ubus_dir/config/system" ] ||
    printf "config system\n\toption hostname 'tarnweld-demo'\n\toption timezone 'UTC'\n" >"$ubus_dir/config/system"
  rm -f "$ubus_sock"
  "$ubusd_bin" -s "$ubus_sock" </dev/null >"$ubus_dir/ubusd.log" 2>&1 &
  ubusd_pid=$!
  for _ in 1 2 3 4 5 6 7 8 9 10; do [ -S "$ubus_sock" ] && break; sleep 0.2; done
  "$build/bin/ubus-standins" -s "$ubus_sock" -r "$ubus_dir/standins.record" </dev/null >"$ubus_dir/standins.log" 2>&1 &
  standins_pid=$!
  # Mount points that are missing on this machine are made for the run and removed after it.
  unshare -m --propagation private sh -c '
    made_config=; made_staging=
    [ -d /etc/config ] || { mkdir /etc/config && made_config=1; }
    [ -d /tmp/.uci ] || { mkdir -m 700 /tmp/.uci && made_staging=1; }
    mount --bind "$1/config" /etc/config && mount --bind "$1/staging" /tmp/.uci &&
      { "$3" -s "$2" & pid=$!; trap "kill \$pid" TERM INT; wait $pid; }
    umount /tmp/.uci /etc/config 2>/dev/null
    [ -z "$made_staging" ] || rmdir /tmp/.uci
    [ -z "$made_config" ] || rmdir /etc/config' sh "$ubus_dir" "$ubus_sock" "$rpcd_bin" \
    </dev/null >"$ubus_dir/rpcd.log" 2>&1 &
  rpcd_pid=$!
  cat >"$ubus_dir/di-ubus.cfg" <<CFG
{"ubus": {
  "device_id": "QVH001-1",
  "ubus": {"object_name": "tarnweld", "socket": "$ubus_sock"},
  "uci": {"states": [{"config": "network", "section": "lan", "config_prefix": true}],
          "attributes": [{"config": "system", "type": "system", "options": ["hostname"]}]},
  "uci_commands": {"default_access": "read-only", "rules": {"network": "read-write"}}}}
CFG
  hub_config="$build/demo/tarnweld-core.cfg"
  /usr/bin/python3 - "$root/demo/tarnweld-core.cfg" "$ubus_dir/di-ubus.cfg" "$hub_config" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config.setdefault("modules", {}).setdefault("list", []).append({"module": "di-ubus.so", "config": sys.argv[2]})
json.dump(config, open(sys.argv[3], "w"), indent=4)
PY
  ubus_hub_pid=$$
  ( while kill -0 "$ubus_hub_pid" 2>/dev/null; do sleep 1; done
    kill "$rpcd_pid" "$standins_pid" 2>/dev/null; sleep 0.5; kill "$ubusd_pid" 2>/dev/null ) &
  echo "System bus: $ubus_sock (try  /usr/local/bin/ubus -s $ubus_sock list); LED/GPIO calls: $ubus_dir/standins.record"
fi
# --- end di-ubus

cd "$root/demo"
exec "$bin" -c "$hub_config"
