#!/bin/sh
# Runs inside the private root that test_real_procd.py assembles (busybox as
# /bin/sh, OpenWrt's procd, ubusd, rpcd, uci, ubus and opkg, the .ipk files
# in /tmp/ipk and /tmp/ipk-upgrade, the reader's emulator and the service's
# simulator in /tmp/sim, the loopback interface up). Prints one "ok: ..."
# line per step and ends with status 1 at the first step that fails.
# shellcheck shell=dash
set -u
syslog=/tmp/syslog
record=/tmp/sim/tna.record
reads=/tmp/sim/pn532.reads
reader=/dev/ttyPN532
service=http://127.0.0.1:18080
backup=/etc/tarnweld/tna/backup
tag=04A1B2C3
fail() {
	echo "FAIL: $*"
	echo "--- the end of the system log (procd's and the hub's lines, DEBUG left out):"
	grep -v '\[ DEBUG \]' "$syslog" | tail -n 40
	exit 1
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
wait_for() {
	local tenths=$(($1 * 10))
	shift
	while [ "$tenths" -gt 0 ]; do
		"$@" && return 0
		sleep 0.1
		tenths=$((tenths - 1))
	done
	return 1
}
# Hundredths of a second since boot.
now() {
	local uptime
	uptime=$(cut -d' ' -f1 /proc/uptime)
	echo "${uptime%.*}${uptime#*.}" | sed 's/^0*//'
}
hub_pid() { pidof tarnweld-core; }
hub_gone() { [ -z "$(hub_pid)" ]; }
# The pid of the hub once it has logged that it runs (procd gives the system
# log its output, tagged with its pid).
hub_up() {
	local pid
	pid=$(hub_pid) && [ -n "$pid" ] && grep -q "tarnweld-core\[$pid\]: .*Service started\." "$syslog" && echo "$pid"
}
# hub_up_other PID: a hub other than PID runs.
hub_up_other() {
	local pid
	pid=$(hub_up) && [ "$pid" != "$1" ]
}
# recorded_since LINE PATTERN: the service's simulator recorded a request or
# event matching PATTERN (grep -E) after the first LINE lines of its record.
recorded_since() {
	tail -n "+$(($1 + 1))" "$record" | grep -q -E "$2"
}
# The service took a punch of the tag: a registration (POST) or an upload
# (PUT) that names it, answered with 2xx.
punch_at_service() {
	recorded_since 0 "\"path\":\"/iot/(activity|scans)\".*$tag.*\"status\":2[0-9][0-9]"
}
opkg_quiet() {
	opkg "$@" >/tmp/opkg.log 2>&1 || {
		cat /tmp/opkg.log
		return 1
	}
}

mkdir -p /var/run/ubus /var/lock /var/opkg-lists /usr/lib/opkg/info
# The system log, where procd writes the hub's output.
busybox syslogd -n -O "$syslog" &
wait_for 5 [ -S /dev/log ] || fail "syslogd did not start"
ubusd -s /var/run/ubus/ubus.sock >/tmp/ubusd.log 2>&1 &
wait_for 5 [ -S /var/run/ubus/ubus.sock ] || fail "ubusd did not start"
# -S: procd's own messages on its standard output, not in the kernel's log.
procd -S -s /var/run/ubus/ubus.sock >/tmp/procd.log 2>&1 &
rpcd -s /var/run/ubus/ubus.sock >/tmp/rpcd.log 2>&1 &
wait_for 10 ubus list service >/dev/null 2>&1 || fail "procd's service object is not on the bus"
wait_for 10 ubus list uci >/dev/null 2>&1 || fail "rpcd's uci object is not on the bus"

# The time-and-attendance service on loopback and the PN532 reader on a pty
# behind $reader, each stopped by its pid at the end.
node /tmp/sim/tna-service/tna-service-sim.js --host 127.0.0.1 --port 18080 --record "$record" \
	</dev/null >/tmp/sim/tna.log 2>&1 &
service_pid=$!
/tmp/sim/pn532-sim --link "$reader" --control /tmp/sim/pn532.ctl --reads "$reads" </dev/null >/tmp/sim/pn532.log 2>&1 &
reader_pid=$!
trap 'kill "$service_pid" "$reader_pid" 2>/dev/null' EXIT
: >>"$reads"
wait_for 10 grep -q listening /tmp/sim/tna.log || fail "the service's simulator did not start: $(cat /tmp/sim/tna.log)"
wait_for 10 [ -e "$reader" ] || fail "the reader's emulator did not start: $(cat /tmp/sim/pn532.log)"

# Provisioned on the router, never shipped: app-tna's storage key and the
# secure beacon's master secret (whose beacon token authorizes the gateway).
mkdir -p /etc/tarnweld/keys
chmod 700 /etc/tarnweld/keys
(
	umask 077
	head -c 24 /dev/urandom | base64 >/etc/tarnweld/keys/tna.key
	od -An -v -tx1 -N32 /dev/urandom | tr -d ' \n' >/etc/tarnweld/keys/beacon-master.secret
)

cat >/etc/opkg.conf <<CONF
dest root /
lists_dir ext /var/opkg-lists
arch all 1
arch noarch 1
arch $(uname -m) 10
CONF
# The libraries the packages depend on (libzmq, libubus, ...) come from this
# machine: opkg's status names them as installed, so that the packages'
# Depends are resolved, not ignored.
for ipk in /tmp/ipk/*.ipk; do
	tar -xzOf "$ipk" ./control.tar.gz | tar -xzOf - ./control
done | sed -n 's/^Depends: //p' | tr ',' '\n' | tr -d ' ' | grep -v '^tarnweld-' | sort -u |
	while read -r library; do
		printf 'Package: %s\nVersion: 0\nStatus: install user installed\nArchitecture: %s\n\n' "$library" "$(uname -m)"
		: >"/usr/lib/opkg/info/$library.list"
	done >/usr/lib/opkg/status
opkg_quiet install /tmp/ipk/*.ipk || fail "opkg install"
# What the init script gives procd as term_timeout, SIGKILL after it.
term_timeout=$(sed -n 's/^TERM_TIMEOUT=//p' /etc/init.d/tarnweld)
[ -n "$term_timeout" ] || fail "no TERM_TIMEOUT in the installed /etc/init.d/tarnweld"
[ -L /etc/rc.d/S95tarnweld ] || fail "the installed service is not enabled (no /etc/rc.d/S95tarnweld)"
wait_for 30 hub_up >/dev/null || fail "the service did not start the hub"
first=$(hub_pid)
ubus call service list '{"name":"tarnweld"}' | grep -q "\"term_timeout\": $term_timeout\b" ||
	fail "procd does not have term_timeout $term_timeout for the hub: $(ubus call service list '{"name":"tarnweld"}')"
echo "ok: installed with opkg; the service is enabled and procd runs the hub (pid $first, term_timeout $term_timeout s)"

# As the router's owner does after the install (README.md): the reader's
# UART and the service's host; uploads of kept punches every 5 s.
sed -i "s#\"pn532_uart:[^\"]*\"#\"pn532_uart:$reader\"#" /etc/tarnweld/di-pn532.cfg
sed -i -e "s#\"host\": \"[^\"]*\"#\"host\": \"$service\"#" \
	-e 's#"backup_send_interval_s": [0-9]*#"backup_send_interval_s": 5#' /etc/tarnweld/app-tna.cfg
grep -q "pn532_uart:$reader" /etc/tarnweld/di-pn532.cfg || fail "di-pn532.cfg has no connection_string to edit"
grep -q "\"host\": \"$service\"" /etc/tarnweld/app-tna.cfg || fail "app-tna.cfg has no host to edit"

kill -KILL "$first"
wait_for 30 hub_up_other "$first" || fail "the hub was not started again after SIGKILL"
second=$(hub_pid)
echo "ok: SIGKILL of $first; procd started the hub again ($second), now on the edited configuration"

ubus call uci set '{"config":"tarnweld","section":"main","values":{"log_level":"DEBUG"}}' || fail "uci set"
ubus call uci commit '{"config":"tarnweld"}' || fail "uci commit"
wait_for 40 hub_up_other "$second" || fail "the UCI commit did not restart the hub"
third=$(hub_pid)
tr '\0' ' ' <"/proc/$third/cmdline" | grep -q -- "-l DEBUG" || fail "the new hub runs without -l DEBUG"
echo "ok: a UCI commit through rpcd restarted the hub ($third) with -l DEBUG"

# A punch just before SIGTERM: the card counted at the reader, the punch at
# the service (or in app-tna's backup until the next start uploads it).
# The gateway online first: di-securebeacon makes its first frame, whose token
# app-tna authorizes with, one frame interval (20 s) after the start.
since=$(wc -l <"$record")
wait_for 60 recorded_since "$since" '"event":"authorize"' || fail "the hub never asked the service to authorize it"
echo "card $tag" >/tmp/sim/pn532.ctl
wait_for 10 grep -q " $tag\$" "$reads" || fail "the reader never read card $tag"
echo remove >/tmp/sim/pn532.ctl
start=$(now)
/etc/init.d/tarnweld stop
wait_for "$term_timeout" hub_gone || fail "the hub still runs $term_timeout s after SIGTERM"
took=$(($(now) - start))
if grep -q "not stopped on SIGTERM" "$syslog"; then fail "procd had to SIGKILL the hub"; fi
echo "ok: stopped in $((took / 100)).$((took / 10 % 10)) s after SIGTERM (term_timeout $term_timeout s)," \
	"$(grep -c " $tag\$" "$reads") read(s) of card $tag at the reader just before"
if punch_at_service; then
	echo "ok: the punch of $tag reached the service before the hub ended"
	kept=
else
	kept=$(ls "$backup" 2>/dev/null)
	[ -n "$kept" ] || fail "the punch of $tag is neither at the service nor in $backup"
	echo "ok: the punch of $tag is kept in app-tna's backup ($(echo "$kept" | wc -l) file(s))"
fi
/etc/init.d/tarnweld start
wait_for 30 hub_up >/dev/null || fail "the hub did not start again"
fourth=$(hub_pid)
if [ -n "$kept" ]; then
	wait_for 60 punch_at_service || fail "the hub ($fourth) did not upload the kept punch of $tag"
	echo "ok: the hub started again ($fourth) and uploaded the kept punch of $tag"
else
	echo "ok: the hub started again ($fourth)"
fi

opkg_quiet install /tmp/ipk-upgrade/*.ipk || fail "opkg upgrade"
opkg list-installed | grep -q '^tarnweld-core - .*-2$' || fail "tarnweld-core is not at release 2 after the upgrade"
grep -q "pn532_uart:$reader" /etc/tarnweld/di-pn532.cfg || fail "the upgrade replaced the edited di-pn532.cfg"
[ -f /etc/tarnweld/di-pn532.cfg-opkg ] || fail "the upgrade did not put the new di-pn532.cfg beside it"
wait_for 40 hub_up_other "$fourth" || fail "no new hub after the upgrade"
echo "ok: the upgrade to release 2 kept the edited di-pn532.cfg (the new one beside it) and restarted the hub ($(hub_pid))"

# Dependents first: tarnweld-tna needs tarnweld-pn532, all need tarnweld-core.
for name in tarnweld-tna tarnweld-ble tarnweld-pn532 tarnweld-ubus tarnweld-prod; do
	opkg list-installed | grep -q "^$name " || continue
	opkg_quiet remove "$name" || fail "opkg remove $name"
done
opkg_quiet remove tarnweld-core || fail "opkg remove tarnweld-core"
wait_for "$term_timeout" hub_gone || fail "the hub still runs after the removal"
[ ! -e /etc/init.d/tarnweld ] || fail "the init script is still there"
[ ! -e /etc/rc.d/S95tarnweld ] || fail "the service is still enabled after the removal"
grep -q "pn532_uart:$reader" /etc/tarnweld/di-pn532.cfg || fail "the removal dropped the edited conffile"
echo "ok: the removal stopped the hub, disabled the service and kept the edited conffile"
