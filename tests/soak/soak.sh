#!/usr/bin/env bash
# The demo gateway under steady load for a bounded time:
#   - a card tap every 200 ms on the emulated PN532 reader, across a pool of 64
#     cards that the simulated service allows (each card comes back after
#     12.8 s, beyond the 10 s debounce);
#   - a flood of 100 random BLE advertisers from the simulated KTR540 module
#     every 30 s (each one becomes a device that expires 60 s later);
#   - a UCI change and commit on the private system bus every minute (the
#     project's bus double, or OpenWrt's bus where it is installed);
#   - the time-and-attendance service taken down for 40 s every 4 minutes;
#   - the hub stopped with SIGTERM once and killed with SIGKILL once, each
#     time just after it read a card (that punch still on its way), and
#     started again.
# Every SAMPLE seconds it samples the hub's resident memory, descriptors,
# threads and CPU. At the end it compares the cards the emulated reader gave
# the hub (its own record of reads) with the punches the service took, prints
# a table and the slopes of memory and descriptors, and writes samples and
# results as JSON and an SVG chart into OUT. Exits non-zero on a lost punch,
# a punch in quarantine or left in the backup, a crash, a FATAL line other
# than a failed request's, a SIGTERM stop that fails, or a clear leak.
#
#   tests/soak/soak.sh BUILD_DIR [MINUTES [OUT_DIR [SAMPLE_SECONDS]]]
#
# As root it runs in a private network namespace, so its hub, ports and
# abstract sockets meet nothing else on the machine; the hub's channels are
# socket files in a runtime directory under OUT (see demo_prepare).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: soak.sh BUILD_DIR [MINUTES [OUT_DIR [SAMPLE_SECONDS]]]}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
build="$(cd "$build" && pwd)"
minutes="${2:-30}"
out="${3:-$build/soak}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
# One sample a minute; short runs sample more often to have a slope at all.
if [ "$minutes" -ge 10 ]; then sample_default=60; else sample_default=10; fi
sample="${4:-$sample_default}"

if [ -z "${TARNWELD_SOAK_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  exec unshare -n env TARNWELD_SOAK_NETNS=1 bash "$0" "$build" "$minutes" "$out" "$sample"
fi
if [ -n "${TARNWELD_SOAK_NETNS:-}" ]; then
  ip link set lo up
fi

mkdir -p "$out"
rm -rf "${out:?}"/*
# The gateway's own files live under OUT, apart from a demo of the same tree.
. "$root/demo/setup.sh"
demo_dir="$out/gateway"
demo_conf="$demo_dir/config"
demo_run="$demo_dir/run"
pn532_control="$demo_dir/pn532.ctl"
ubus_dir="$demo_dir/ubus"
ubus_sock="$ubus_dir/ubus.sock"
standins_record="$ubus_dir/standins.record"
infoserver_password_file="$demo_dir/infoserver.password"
export TARNWELD_SECRET_KEY_FILE="$demo_dir/secret.key"
pn532_link="/tmp/tarnweld-soak-pn532-$$"
ktr540_link="/tmp/tarnweld-soak-ktr540-$$"

# The card pool, all of them allowed by the service, so that a punch decided
# offline is kept for upload rather than refused.
cards=()
for index in $(seq 0 63); do cards+=("$(printf '5A%02X%02X%02X' "$index" $((index * 7 % 256)) $((255 - index)))"); done
tna_tags="$(IFS=,; echo "${cards[*]}")"

hub_log="$out/hub.log"
events="$out/events.log"
samples="$out/samples.tsv"
taps="$out/taps.log"
reads="$out/reads.log"
tna_log="$demo_dir/tna-service-sim.log"
start_time=$(date +%s)
total=$((minutes * 60))

event() {
  printf '%s\t%s\n' "$(( $(date +%s) - start_time ))" "$*" | tee -a "$events"
}

hub_pid() { cat "$demo_run/tarnweld-core.pid" 2>/dev/null || true; }

tapper_pid=
finish() {
  trap '' INT TERM HUP
  [ -z "$tapper_pid" ] || { kill "$tapper_pid" 2>/dev/null; wait "$tapper_pid" 2>/dev/null || true; }
  demo_stop tarnweld-core 30
  demo_stop_simulators
  rm -f "$pn532_link" "$ktr540_link"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

demo_prepare
# The reader at full speed: no pause between selections and the shortest
# pause after a read that the module takes (500 ms). It reads about every
# third card then; the taps are the load, the punches are what it read.
/usr/bin/python3 - "$demo_conf/di-pn532.cfg" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["di-pn532"]["select_target_loop_delay_ms"] = 0
config["di-pn532"]["after_success_read_delay_ms"] = 500
json.dump(config, open(sys.argv[1], "w"), indent=4)
PY

demo_open_tna_control
tna_instance=0
start_tna() {
  tna_instance=$((tna_instance + 1))
  echo "# instance $tna_instance" >>"$tna_log"
  demo_start_tna_service
  for _ in $(seq 50); do
    tail -n 3 "$tna_log" | grep -q '"listening"' && return 0
    sleep 0.1
  done
  event "TNA service did not report listening"
}
# Asks the running simulator for every request it recorded (the answer is
# one line in its log, which the report reads).
fetch_requests() {
  demo_tna_query '{"cmd":"requests"}' >/dev/null || event "TNA service did not answer the requests query"
}

wait_for_log() {  # PATTERN SECONDS: waits for PATTERN in the hub log
  local deadline=$(( $(date +%s) + $2 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    grep -q -- "$1" "$hub_log" 2>/dev/null && return 0
    sleep 0.5
  done
  return 1
}

wait_for_log_after() {  # OFFSET PATTERN SECONDS: PATTERN past byte OFFSET
  local deadline=$(( $(date +%s) + $3 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    tail -c +"$(($1 + 1))" "$hub_log" | grep -q -- "$2" && return 0
    sleep 0.2
  done
  return 1
}

hub_starts=0
start_hub() {
  hub_starts=$((hub_starts + 1))
  echo "# hub start $hub_starts" >>"$hub_log"
  demo_start_hub "$hub_log" -l DEBUG
  event "hub started (pid $(hub_pid))"
}

# The reader with its record of reads, the ground truth of what was tapped.
[ -x "$build/bin/pn532-sim" ] || { echo "soak: $build/bin/pn532-sim is not built" >&2; exit 1; }
demo_spawn pn532-sim "$demo_dir/pn532-sim.log" \
  "$build/bin/pn532-sim" --link "$pn532_link" --control "$pn532_control" --reads "$reads"
demo_start_ktr540
start_tna
has_ubus=no
if demo_start_ubus; then has_ubus="$demo_bus"; fi
event "simulators up (system bus: $has_ubus)"
start_hub
wait_for_log "TNA client:.authorized\." 60 || event "no authorization within 60 s"

prev_pid=
prev_ticks=0
prev_time=0
ticks_per_second=$(getconf CLK_TCK)
printf 'second\tpid\trss_kib\tfds\tthreads\tcpu_percent\n' >"$samples"

# One line of samples.tsv; seconds from the start of the run, as in events.log.
take_sample() {
  local now pid rss fds threads ticks cpu
  now=$(( $(date +%s) - start_time ))
  pid=$(hub_pid)
  [ -n "$pid" ] && [ -r "/proc/$pid/status" ] || return 0
  # The hub may end between these reads (a crash is counted elsewhere).
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 0
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 0
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l) || return 0
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || return 0
  [ -n "$rss" ] && [ -n "$threads" ] && [ -n "$ticks" ] || return 0
  cpu=NaN
  if [ "$pid" = "$prev_pid" ] && [ "$now" -gt "$prev_time" ]; then
    cpu=$(awk -v t="$((ticks - prev_ticks))" -v s="$((now - prev_time))" -v h="$ticks_per_second" \
      'BEGIN {printf "%.1f", 100 * t / h / s}')
  fi
  prev_pid=$pid; prev_ticks=$ticks; prev_time=$now
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$now" "$pid" "$rss" "$fds" "$threads" "$cpu" >>"$samples"
}

# The hub at rest before the load: the baseline the end of the run is held to.
take_sample

# The tapper: one card every 200 ms while $out/taps.on exists. When the
# taps pause it takes the last card away, so that nothing lies on the reader,
# and says so with $out/taps.idle.
touch "$out/taps.on"
(
  for _ in $(seq 50); do [ -p "$pn532_control" ] && break; sleep 0.1; done
  exec 7>"$pn532_control"
  index=0
  while :; do
    if [ -e "$out/taps.on" ]; then
      rm -f "$out/taps.idle"
      card="${cards[$((index % ${#cards[@]}))]}"
      echo "card $card" >&7
      printf '%s\t%s\n' "$(date +%s.%N)" "$card" >>"$taps"
      index=$((index + 1))
    elif [ ! -e "$out/taps.idle" ]; then
      echo "remove" >&7
      touch "$out/taps.idle"
    fi
    sleep 0.2
  done
) &
tapper_pid=$!
event "taps started"

pause_taps() {
  rm -f "$out/taps.on"
  for _ in $(seq 50); do [ -e "$out/taps.idle" ] && return 0; sleep 0.1; done
  event "the tapper did not pause"
}

# The schedule in seconds from now: hub restarts at 20 % and 50 % of the run,
# service outages of 40 s every 4 minutes (one at 60 % of short runs), and a
# quiet end of at least 75 s in which the backups drain and the flooded BLE
# devices expire (60 s), so that the last sample is again the hub at rest.
quiet_seconds=75
load_start=$(date +%s)
end_of_load=$((total - quiet_seconds))
[ "$end_of_load" -gt 60 ] || end_of_load=60
sigterm_at=$((end_of_load * 20 / 100))
sigkill_at=$((end_of_load * 50 / 100))
outages=()
if [ "$minutes" -ge 8 ]; then
  for at in $(seq 180 240 $((end_of_load - 60))); do outages+=("$at"); done
else
  outages+=($((end_of_load * 60 / 100)))
fi
outage_seconds=40
[ "$minutes" -ge 8 ] || outage_seconds=25

next_sample=$sample
next_flood=15
next_uci=20
uci_count=0
outage_index=0
tna_down_until=0
did_sigterm=no
did_sigkill=no
sigterm_status=none
crashes=0

# wait_for_hub_end PID SECONDS: waits for the signalled hub to end; sets
# stop_status to its exit status ("hung" when it had to be killed).
wait_for_hub_end() {
  local pid=$1 seconds=$2
  stop_status=
  for _ in $(seq $((seconds * 10))); do
    if ! kill -0 "$pid" 2>/dev/null || [ "$(ps -o stat= -p "$pid" | cut -c1)" = Z ]; then
      stop_status=0
      wait "$pid" 2>/dev/null || stop_status=$?
      break
    fi
    sleep 0.1
  done
  rm -f "$demo_run/tarnweld-core.pid"
  if [ -z "$stop_status" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    stop_status=hung
  fi
}

# The hub signalled while a punch is on its way: right after it logged a
# card read. Taps go on up to the signal and pause until the next hub has
# started, so that no card waits on the reader for a hub that is not there.
restart_hub() {  # SIGNAL
  local pid from
  pid=$(hub_pid)
  from=$(stat -c %s "$hub_log")
  for _ in $(seq 200); do
    tail -c +"$((from + 1))" "$hub_log" | grep -q "ReaderInterfaceReadCallback UID" && break
    sleep 0.05
  done
  kill -"$1" "$pid" 2>/dev/null || true
  event "hub $1 (pid $pid) at $(date +%s.%N)"
  pause_taps
  if [ "$1" = TERM ]; then
    wait_for_hub_end "$pid" 40
    sigterm_status=$stop_status
  else
    wait_for_hub_end "$pid" 5
  fi
  event "hub ended: status $stop_status"
  start_hub
  wait_for_log_after "$from" "Service started\." 60 || event "the new hub did not report its start within 60 s"
  touch "$out/taps.on"
  prev_pid=
}

while :; do
  now=$(( $(date +%s) - load_start ))
  [ "$now" -lt "$end_of_load" ] || break
  if ! demo_running tarnweld-core; then
    crashes=$((crashes + 1))
    event "CRASH: the hub ended on its own"
    start_hub
  fi
  if [ "$now" -ge "$next_sample" ]; then take_sample; next_sample=$((next_sample + sample)); fi
  if [ "$now" -ge "$next_flood" ]; then
    kill -USR1 "$(demo_pid ktr540-sim)" 2>/dev/null && event "BLE flood"
    next_flood=$((next_flood + 30))
  fi
  if [ "$has_ubus" != no ] && [ "$now" -ge "$next_uci" ]; then
    uci_count=$((uci_count + 1))
    demo_ubus call uci set \
      "{\"config\":\"network\",\"section\":\"lan\",\"values\":{\"ipaddr\":\"10.0.$((uci_count / 250)).$((uci_count % 250 + 1))\"}}" >/dev/null 2>&1 &&
      demo_ubus call uci commit '{"config":"network"}' >/dev/null 2>&1 &&
      event "UCI change $uci_count" || event "UCI change $uci_count failed"
    next_uci=$((next_uci + 60))
  fi
  if [ "$outage_index" -lt "${#outages[@]}" ] && [ "$now" -ge "${outages[$outage_index]}" ] && [ "$tna_down_until" -eq 0 ]; then
    # The record goes with the service, so it is read before the stop; from
    # just before the reading the service drops every punch unanswered, so
    # that none it took is missing from what was read (the gateway keeps a
    # dropped one and sends it again).
    drops=$(printf '{"drop":true},%.0s' $(seq 200))
    for endpoint in activity scans; do
      demo_tna_query "{\"cmd\":\"answer\",\"endpoint\":\"$endpoint\",\"replace\":true,\"answers\":[${drops%,}]}" \
        >/dev/null || event "TNA service did not take the drop answers"
    done
    fetch_requests
    demo_stop tna-service-sim 3
    event "TNA service down"
    tna_down_until=$((now + outage_seconds))
    outage_index=$((outage_index + 1))
  fi
  if [ "$tna_down_until" -gt 0 ] && [ "$now" -ge "$tna_down_until" ]; then
    start_tna
    event "TNA service up"
    tna_down_until=0
  fi
  if [ "$did_sigterm" = no ] && [ "$now" -ge "$sigterm_at" ]; then restart_hub TERM; did_sigterm=yes; fi
  if [ "$did_sigkill" = no ] && [ "$now" -ge "$sigkill_at" ]; then restart_hub KILL; did_sigkill=yes; fi
  sleep 1
done

# Quiet end: no more taps, the service up, the backups uploaded.
pause_taps
kill "$tapper_pid" 2>/dev/null; wait "$tapper_pid" 2>/dev/null || true
tapper_pid=
if [ "$tna_down_until" -gt 0 ]; then start_tna; event "TNA service up"; fi
event "taps and floods stopped; waiting for the backups to drain and the BLE devices to expire"
backup_dir="$demo_dir/tna/backup"
backup_files() { (find "$backup_dir" -maxdepth 1 -type f ! -name '.*' 2>/dev/null || true) | wc -l; }
quiet_from=$(date +%s)
while [ "$(date +%s)" -lt $((quiet_from + quiet_seconds + 45)) ]; do
  left=$(backup_files)
  [ "$left" -eq 0 ] && [ "$(date +%s)" -ge $((quiet_from + quiet_seconds)) ] && break
  sleep 1
done
take_sample
if ! demo_running tarnweld-core; then
  crashes=$((crashes + 1))
  event "CRASH: the hub ended on its own"
fi
fetch_requests
left=$(backup_files)
quarantined=$( (find "$backup_dir/quarantine" -type f 2>/dev/null || true) | wc -l)
event "backup files left: $left, quarantined: $quarantined"

# A clean stop at the end: the hub's own shutdown must finish.
stop_started=$(date +%s)
final_pid=$(hub_pid)
kill -TERM "$final_pid" 2>/dev/null || true
wait_for_hub_end "$final_pid" 30
final_status=$stop_status
event "hub stopped with SIGTERM at the end: status $final_status after $(( $(date +%s) - stop_started )) s"
demo_stop_simulators

load_average=$(cut -d' ' -f1-3 /proc/loadavg)
/usr/bin/python3 "$root/tests/soak/report.py" \
  --out "$out" --hub-log "$hub_log" --tna-log "$tna_log" --taps "$taps" --reads "$reads" --samples "$samples" \
  --events "$events" --minutes "$minutes" --crashes "$crashes" --final-status "$final_status" \
  --sigterm-status "$sigterm_status" --debounce "$(/usr/bin/python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["app-tna"].get("tag_debounce_time_s", 10))' "$demo_conf/app-tna.cfg")" \
  --backup-left "$left" --quarantined "$quarantined" --load-average "$load_average" \
  --system-bus "$has_ubus" --uci-changes "$uci_count" --warmup "$((load_start - start_time + sigkill_at + (minutes >= 10 ? 60 : 20)))" \
  --start-epoch "$start_time"
