# The demo's set-up, shared by demo/run.sh and the soak run (tests/soak/soak.sh):
# generated configuration, keys and passwords in the build tree, and the
# simulators, each started in the background with a pid file so that whoever
# ends the demo can stop every one of them. Source it after setting `root` (the
# repository) and `build` (an absolute build directory).

demo_dir="$build/demo"
demo_conf="$demo_dir/config"
demo_run="$demo_dir/run"
hub_bin="$build/bin/tarnweld-core"
pn532_link=/tmp/tarnweld-demo-pn532
ktr540_link=/tmp/tarnweld-demo-ktr540
pn532_control="$demo_dir/pn532.ctl"
tna_port=18080
tna_tags="04A1B2C3,0A0B0C0D"
ubus_dir="$demo_dir/ubus"
ubus_sock="$ubus_dir/ubus.sock"
standins_record="$ubus_dir/standins.record"
infoserver_port=1520
infoserver_password_file="$demo_dir/infoserver.password"
ubusd_bin=/usr/local/sbin/ubusd
rpcd_bin=/usr/local/sbin/rpcd
ubus_cli_bin=/usr/local/bin/ubus
# "real" (OpenWrt's ubusd and rpcd) or "double" (sim/ubus), once started.
demo_bus=

# The demo keeps its device secret inside the build tree, so the password
# encryption of `tarnweld-core -e` works without touching /etc.
export TARNWELD_SECRET_KEY_FILE="$demo_dir/secret.key"

# --- processes -------------------------------------------------------------

# demo_spawn NAME LOG COMMAND...: starts COMMAND in the background with its
# output appended to LOG and its pid in $demo_run/NAME.pid. Standard input is
# /dev/null unless DEMO_STDIN names another file.
demo_spawn() {
  local name="$1" log="$2"
  shift 2
  "$@" <"${DEMO_STDIN:-/dev/null}" >>"$log" 2>&1 &
  echo "$!" >"$demo_run/$name.pid"
}

# The pid of NAME, only while that process is still the one started (a pid
# file left by a killed demo may name a reused pid by now).
demo_pid() {
  local pid
  [ -f "$demo_run/$1.pid" ] || return 1
  pid=$(cat "$demo_run/$1.pid")
  [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$1" && echo "$pid"
}

demo_running() {
  local pid
  pid=$(demo_pid "$1") && kill -0 "$pid" 2>/dev/null
}

# demo_stop NAME [SECONDS] [SIGNAL]: sends SIGNAL (TERM) to the process of
# NAME, waits up to SECONDS (5) for it to end and kills it after that.
demo_stop() {
  local name="$1" seconds="${2:-5}" signal="${3:-TERM}" pid tenths
  pid=$(demo_pid "$name") || { rm -f "$demo_run/$name.pid"; return 0; }
  rm -f "$demo_run/$name.pid"
  kill -"$signal" "$pid" 2>/dev/null || return 0
  tenths=$((seconds * 10))
  while kill -0 "$pid" 2>/dev/null && [ "$tenths" -gt 0 ]; do
    # A child of this shell stays a zombie (kill -0 succeeds) until reaped.
    if [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = Z ]; then break; fi
    sleep 0.1
    tenths=$((tenths - 1))
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops every simulator of the demo, the bus last (rpcd and the stand-ins are
# its clients).
demo_stop_simulators() {
  local name
  for name in pn532-sim ktr540-sim tna-service-sim rpcd ubus-standins ubusd ubus-double; do
    demo_stop "$name" 3
  done
}

# --- keys, passwords and configuration -------------------------------------

# demo_prepare [HUB_LOG_LEVEL]: makes the secrets once and writes the whole
# configuration into $demo_conf with absolute paths into this build tree.
demo_prepare() {
  mkdir -p "$demo_conf" "$demo_run" "$demo_dir/tna" "$demo_dir/logs" \
    "$demo_dir/gpio/corvane:buzzer:enable"
  chmod 700 "$demo_dir"
  # The log ring uses no directory that others may write to, whatever the umask.
  chmod 700 "$demo_dir/logs"

  # The hub's channels (socket files) and its single-instance lock, in a
  # runtime directory of the demo's own, so that nothing needs /var/run; the
  # hub creates it with mode 0700. Unix socket paths are short (107 bytes):
  # a build tree deep down gets one under /tmp instead.
  TARNWELD_RUNTIME_DIR="$demo_dir/channels"
  if [ "${#TARNWELD_RUNTIME_DIR}" -gt 48 ]; then
    TARNWELD_RUNTIME_DIR="/tmp/tarnweld-demo-$(id -u)"
  fi
  export TARNWELD_RUNTIME_DIR
  # di-securebeacon's master secret and app-tna's storage key: files only the
  # owner may read; a real deployment provisions its own.
  if [ ! -e "$demo_dir/beacon-master.secret" ]; then
    (umask 077; head -c 32 /dev/urandom >"$demo_dir/beacon-master.secret")
  fi
  chmod 600 "$demo_dir/beacon-master.secret"
  if [ ! -e "$demo_dir/tna.key" ]; then
    (umask 077; head -c 24 /dev/urandom | base64 >"$demo_dir/tna.key")
  fi
  chmod 600 "$demo_dir/tna.key"
  # The buzzer: a GPIO value file ("1" while it sounds).
  [ -e "$demo_dir/gpio/corvane:buzzer:enable/value" ] ||
    echo 0 >"$demo_dir/gpio/corvane:buzzer:enable/value"

  # The module configurations of demo/ with their "../build/" paths pointing
  # into this build tree, whatever its name, and into $demo_dir.
  local file
  for file in "$root"/demo/*.cfg; do
    sed -e "s#\"\\.\\./build/demo/#\"$demo_dir/#g" -e "s#\"\\.\\./build/#\"$build/#g" \
      -e "s#/tmp/tarnweld-demo-pn532#$pn532_link#g" -e "s#/tmp/tarnweld-demo-ktr540#$ktr540_link#g" \
      "$file" >"$demo_conf/$(basename "$file")"
  done

  # The information server's password: made once, kept in the build tree
  # (0600) and stored in the configuration in the hub's encrypted form.
  if [ ! -s "$infoserver_password_file" ]; then
    (umask 077; head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$infoserver_password_file")
  fi
  local password encrypted
  password=$(cat "$infoserver_password_file")
  encrypted=$(printf '%s\n%s\n' "$password" "$password" | "$hub_bin" -e 2>/dev/null | tail -n 1)
  if [ -z "$encrypted" ]; then
    echo "demo: tarnweld-core -e gave no encrypted password" >&2
    return 1
  fi
  /usr/bin/python3 - "$root/demo/infoserver.cfg" "$encrypted" "$demo_conf/infoserver.cfg" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["info_server"]["password"] = sys.argv[2]
json.dump(config, open(sys.argv[3], "w"), indent=4)
PY
  chmod 600 "$demo_conf/infoserver.cfg"
  demo_hub_config="$demo_conf/tarnweld-core.cfg"
}

# True when OpenWrt's own system bus can run here: di-ubus (libubus adapter)
# and the stand-ins built, ubusd, rpcd and the ubus client installed, root
# (rpcd needs /etc/config, which the demo binds over in a private mount
# namespace). Otherwise the demo runs the project's bus double.
demo_has_real_ubus() {
  [ -f "$build/lib/di-ubus.so" ] && [ -x "$build/bin/ubus-standins" ] && [ -x "$ubusd_bin" ] &&
    [ -x "$rpcd_bin" ] && [ -x "$ubus_cli_bin" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null
}

# demo_ubus ARGS...: the command-line client of the bus that runs
# ("call uci set '{...}'", "list", "send TYPE '{...}'").
demo_ubus() {
  if [ "$demo_bus" = real ]; then
    "$ubus_cli_bin" -t 5 -s "$ubus_sock" "$@"
  else
    "$build/bin/ubus-double" -T 5 -s "$ubus_sock" "$@"
  fi
}

# --- simulators --------------------------------------------------------------

# The emulated PN532 reader on $pn532_link (the port in di-pn532.cfg), driven
# through the named pipe $pn532_control.
demo_start_pn532() {
  [ -x "$build/bin/pn532-sim" ] || return 1
  demo_spawn pn532-sim "$demo_dir/pn532-sim.log" \
    "$build/bin/pn532-sim" --link "$pn532_link" --control "$pn532_control"
}

# The simulated KTR540 BLE module on $ktr540_link (the port in di-ktr540.cfg)
# with two advertising devices; SIGUSR1 makes it flood.
demo_start_ktr540() {
  [ -x "$build/bin/ktr540-sim" ] || return 1
  demo_spawn ktr540-sim "$demo_dir/ktr540-sim.log" \
    "$build/bin/ktr540-sim" --link "$ktr540_link" --interval-ms 2000 \
    --advertise AABBCCDDEEFF:-60:02010603030F18 \
    --advertise 112233445566:-75:0201060909546172
}

demo_has_tna_service() {
  command -v node >/dev/null && [ -d "$root/sim/tna-service/node_modules/socket.io" ]
}

# The simulator's control commands go through a named pipe that the demo
# holds open for as long as it runs, so that every command written to it
# reaches the simulator of the moment (it is stopped and started again).
demo_open_tna_control() {
  rm -f "$demo_dir/tna-service.ctl"
  mkfifo -m 600 "$demo_dir/tna-service.ctl"
  exec {demo_tna_fd}<>"$demo_dir/tna-service.ctl"
}

# The remote time-and-attendance service simulated on 127.0.0.1:$tna_port
# (REST and Socket.IO) with the allowed tags $tna_tags.
demo_start_tna_service() {
  demo_has_tna_service || return 1
  local control=/dev/null
  [ -p "$demo_dir/tna-service.ctl" ] && control="$demo_dir/tna-service.ctl"
  DEMO_STDIN="$control" demo_spawn tna-service-sim "$demo_dir/tna-service-sim.log" \
    node "$root/sim/tna-service/tna-service-sim.js" --port "$tna_port" --tags "$tna_tags"
}

# demo_tna_query JSON: sends one control command to the running simulator and
# prints its answer (one line of JSON) once it is in the simulator's log.
demo_tna_query() {
  local log="$demo_dir/tna-service-sim.log" before
  demo_running tna-service-sim && [ -p "$demo_dir/tna-service.ctl" ] || return 1
  before=$(wc -l <"$log")
  echo "$1" >"$demo_dir/tna-service.ctl"
  for _ in $(seq 100); do
    if tail -n +"$((before + 1))" "$log" | grep -q '^{"ok"'; then
      tail -n +"$((before + 1))" "$log" | grep -m 1 '^{"ok"'
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# The private system bus on a socket in the build tree, with "uci" over the
# demo's UCI folder, and "gatewayd" and "service" (the record shows every LED
# and GPIO call): OpenWrt's ubusd and rpcd with the stand-ins of sim/gatewayd
# where they are installed, else the project's bus double (sim/ubus). Adds
# di-ubus (device "QVH001-1", the gateway id the time-and-attendance
# application looks for) to the hub's configuration, built for that bus.
demo_start_ubus() {
  mkdir -p "$ubus_dir/config" "$ubus_dir/staging"
  [ -e "$ubus_dir/config/network" ] ||
    printf "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n\toption netmask '255.255.255.0'\n" \
      >"$ubus_dir/config/network"
  [ -e "$ubus_dir/config/system" ] ||
    printf "config system\n\toption hostname 'tarnweld-demo'\n\toption timezone 'UTC'\n" >"$ubus_dir/config/system"
  rm -f "$ubus_sock"
  local tries module
  if ! demo_has_real_ubus; then
    [ -x "$build/bin/ubus-double" ] && [ -f "$build/lib/di-ubus-double.so" ] || return 1
    demo_bus=double
    module=di-ubus-double.so
    demo_spawn ubus-double "$ubus_dir/ubus-double.log" "$build/bin/ubus-double" -s "$ubus_sock" \
      -c "$ubus_dir/config" -t "$ubus_dir/staging" -r "$standins_record"
    for tries in 1 2 3 4 5 6 7 8 9 10; do [ -S "$ubus_sock" ] && break; sleep 0.2; done
    demo_add_ubus_module "$module"
    return 0
  fi
  demo_bus=real
  module=di-ubus.so
  demo_spawn ubusd "$ubus_dir/ubusd.log" "$ubusd_bin" -s "$ubus_sock"
  for tries in 1 2 3 4 5 6 7 8 9 10; do [ -S "$ubus_sock" ] && break; sleep 0.2; done
  demo_spawn ubus-standins "$ubus_dir/standins.log" \
    "$build/bin/ubus-standins" -s "$ubus_sock" -r "$standins_record"
  # rpcd keeps UCI in /etc/config and its staging in /tmp/.uci. In its own
  # mount namespace both are folders of the demo: /etc and /tmp are overlaid
  # there (upper layers on a private tmpfs), so nothing is made in the shared
  # /etc or /tmp, and another run that removes a folder it made there cannot
  # pull them away. The bus folder is bound under the /etc overlay before
  # /tmp is overlaid: its socket cannot be reached through an overlay.
  mkdir -p "$ubus_dir/overlay"
  demo_spawn rpcd "$ubus_dir/rpcd.log" unshare -m --propagation private sh -c '
    dir=$1; rpcd=$2
    mount -t tmpfs -o mode=700 tmpfs "$dir/overlay" &&
      mkdir "$dir/overlay/etc" "$dir/overlay/etc.work" "$dir/overlay/tmp" "$dir/overlay/tmp.work" &&
      mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/overlay/etc,workdir=$dir/overlay/etc.work" /etc &&
      mkdir -p /etc/config /etc/.tarnweld-demo-bus &&
      mount --bind "$dir/config" /etc/config && mount --bind "$dir" /etc/.tarnweld-demo-bus &&
      mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$dir/overlay/tmp,workdir=$dir/overlay/tmp.work" /tmp &&
      mkdir -p -m 700 /tmp/.uci && mount --bind /etc/.tarnweld-demo-bus/staging /tmp/.uci ||
      { echo "rpcd: the private /etc/config could not be set up" >&2; exit 1; }
    exec "$rpcd" -s /etc/.tarnweld-demo-bus/ubus.sock' sh "$ubus_dir" "$rpcd_bin"
  demo_add_ubus_module "$module"
}

# demo_add_ubus_module FILE: di-ubus's configuration, and FILE (the module
# built for the bus that runs) in the hub's module list.
demo_add_ubus_module() {
  cat >"$demo_conf/di-ubus.cfg" <<CFG
{"ubus": {
  "device_id": "QVH001-1",
  "ubus": {"object_name": "tarnweld", "socket": "$ubus_sock"},
  "uci": {"states": [{"config": "network", "section": "lan", "config_prefix": true}],
          "attributes": [{"config": "system", "type": "system", "options": ["hostname"]}]},
  "uci_commands": {"default_access": "read-only", "rules": {"network": "read-write"}}}}
CFG
  /usr/bin/python3 - "$demo_hub_config" "$demo_conf/di-ubus.cfg" "$1" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
modules = config.setdefault("modules", {}).setdefault("list", [])
modules[:] = [entry for entry in modules if entry.get("module") not in ("di-ubus.so", "di-ubus-double.so")]
modules.append({"module": sys.argv[3], "config": sys.argv[2]})
json.dump(config, open(sys.argv[1], "w"), indent=4)
PY
  # app-tna switches the LEDs off at its very end by calling this bus's
  # client directly (the real ubus client, or the double's).
  local client="$build/bin/ubus-double"
  [ "$demo_bus" = real ] && client="$ubus_cli_bin"
  /usr/bin/python3 - "$demo_conf/app-tna.cfg" "$client" "$ubus_sock" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["app-tna"]["bus_client"] = [sys.argv[2], "-s", sys.argv[3]]
json.dump(config, open(sys.argv[1], "w"), indent=4)
PY
}

# demo_start_hub LOG [ARGS...]: the hub on the generated configuration, from
# the configuration folder (the module files are named relative to it). With
# LOG "-" it prints to this terminal.
demo_start_hub() {
  local log="$1"
  shift
  if [ "$log" = - ]; then
    (cd "$demo_conf" && exec "$hub_bin" -c "$demo_hub_config" "$@") </dev/null &
  else
    (cd "$demo_conf" && exec "$hub_bin" -c "$demo_hub_config" "$@") </dev/null >>"$log" 2>&1 &
  fi
  echo "$!" >"$demo_run/tarnweld-core.pid"
}
