#!/usr/bin/env bash
# Runs the whole gateway on simulators: the hub (information server, log ring)
# with every module, the emulated PN532 reader, the simulated KTR540 module,
# the simulated time-and-attendance service and, as root with OpenWrt's bus
# installed, a private system bus with the gatewayd stand-in. Nothing under
# /etc is needed: configuration, keys and passwords are made in the build
# tree. The hub's log is shown here; Ctrl-C stops the hub and every simulator.
#
#   demo/run.sh [build-dir]        (make demo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
build="$(cd "$build" && pwd)"
. "$root/demo/setup.sh"

if [ ! -x "$hub_bin" ]; then
  echo "run.sh: $hub_bin is not built (make demo builds it)" >&2
  exit 1
fi
if pid=$(demo_pid tarnweld-core); then
  echo "run.sh: a demo hub already runs from this build tree (pid $pid); stop it first" >&2
  exit 1
fi

stopping=
finish() {
  [ -z "$stopping" ] || return 0
  stopping=1
  trap '' INT TERM HUP
  if demo_running tarnweld-core; then
    echo "Stopping the hub (it pauses 5 s between its stop phases) ..."
    demo_stop tarnweld-core 30
  fi
  demo_stop_simulators
  echo "Demo stopped."
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# Whatever a demo killed without its clean-up left behind.
demo_stop_simulators
demo_prepare
demo_open_tna_control

"$hub_bin" --version
echo
if demo_start_pn532; then
  echo "PN532 reader:   emulated on $pn532_link; tap a card with"
  echo "                  echo \"card 04A1B2C3\" > $pn532_control"
fi
if demo_start_ktr540; then
  echo "KTR540 module:  simulated on $ktr540_link (commands it receives: $demo_dir/ktr540-sim.log)"
fi
if demo_start_tna_service; then
  echo "TNA service:    simulated on http://127.0.0.1:$tna_port (requests: $demo_dir/tna-service-sim.log)"
  echo "                  punches it received:  bash demo/tna-service.sh punches $build"
  echo "                  take it down / up:    bash demo/tna-service.sh stop|start $build"
else
  echo "TNA service:    not started (node or sim/tna-service/node_modules missing: scripts/install-deps.sh)"
fi
if demo_start_ubus; then
  if [ "$demo_bus" = real ]; then
    echo "System bus:     OpenWrt's ubusd and rpcd on $ubus_sock; LED and GPIO calls: $standins_record"
  else
    echo "System bus:     the bus double (sim/ubus) on $ubus_sock; LED and GPIO calls: $standins_record"
  fi
else
  echo "System bus:     not started (build/bin/ubus-double or build/lib/di-ubus-double.so missing); no LED calls"
fi
echo "Buzzer:         $demo_dir/gpio/corvane:buzzer:enable/value (1 while it sounds)"
echo "Log ring:       $demo_dir/logs/"
echo "Status page:    http://127.0.0.1:$infoserver_port/  user \"user\"  password \"$(cat "$infoserver_password_file")\""
echo "                  (kept in $infoserver_password_file)"
echo "Walkthrough:    demo/README.md.  Ctrl-C stops everything."
echo

demo_start_hub -
hub_pid=$(cat "$demo_run/tarnweld-core.pid")
status=0
wait "$hub_pid" || status=$?
rm -f "$demo_run/tarnweld-core.pid"
echo "The hub ended (status $status)."
exit "$status"
