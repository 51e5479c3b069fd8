#!/usr/bin/env bash
# Takes the demo's simulated time-and-attendance service down or brings it up
# again while the demo runs (the demo stops it with everything else).
#
#   demo/tna-service.sh stop|start|status|punches [build-dir]
#
# "punches" lists the punches that the running simulator received.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${2:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
build="$(cd "$build" && pwd)"
. "$root/demo/setup.sh"

case "${1:-}" in
  stop)
    if pid=$(demo_pid tna-service-sim); then
      demo_stop tna-service-sim 3
      echo "TNA service stopped (pid $pid)."
    else
      echo "TNA service is not running."
    fi
    ;;
  start)
    if pid=$(demo_pid tna-service-sim); then
      echo "TNA service already runs (pid $pid)."
    elif ! demo_pid tarnweld-core >/dev/null; then
      echo "tna-service.sh: no demo runs from $build (start it with make demo)" >&2
      exit 1
    else
      demo_start_tna_service
      echo "TNA service started on http://127.0.0.1:$tna_port (pid $(demo_pid tna-service-sim))."
    fi
    ;;
  punches)
    # Every punch the running simulator received: one POST per punch, and
    # the uploads of the backup (PUT), several punches each.
    if ! answer=$(demo_tna_query '{"cmd":"requests"}'); then
      echo "tna-service.sh: the simulator does not run or did not answer" >&2
      exit 1
    fi
    /usr/bin/python3 -c '
import json, sys
for request in json.loads(sys.argv[1])["requests"]:
    if request["path"] in ("/iot/activity", "/iot/scans"):
        print(request["method"], request["path"], request["body"])' "$answer"
    ;;
  status)
    if pid=$(demo_pid tna-service-sim); then echo "running (pid $pid)"; else echo "stopped"; fi
    ;;
  *)
    echo "usage: demo/tna-service.sh stop|start|status|punches [build-dir]" >&2
    exit 2
    ;;
esac
