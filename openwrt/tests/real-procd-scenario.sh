#!/bin/sh
# Runs inside the private root that test_real_procd.py assembles (busybox as
# /bin/sh, OpenWrt's procd, ubusd, rpcd, uci, ubus and opkg, the .ipk files
# in /tmp/ipk and /tmp/ipk-upgrade). Prints one "ok: ..." line per step and
# ends with status 1 at the first step that fails.
# shellcheck shell=dash
set -u
fail() {
	echo "FAIL: $*"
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
hub_pid() { pidof tarnweld-core; }
hub_is_not() { [ "$(hub_pid)" != "$1" ] && [ -n "$(hub_pid)" ]; }
hub_gone() { [ -z "$(hub_pid)" ]; }
term_timeout=$(sed -n 's/^TERM_TIMEOUT=//p' /etc/init.d/tarnweld 2>/dev/null || echo 30)

mkdir -p /var/run/ubus /var/lock /var/opkg-lists /usr/lib/opkg
ubusd -s /var/run/ubus/ubus.sock &
wait_for 5 [ -S /var/run/ubus/ubus.sock ] || fail "ubusd did not start"
procd -s /var/run/ubus/ubus.sock &
rpcd -s /var/run/ubus/ubus.sock &
wait_for 10 ubus list service >/dev/null 2>&1 || fail "procd's service object is not on the bus"
wait_for 10 ubus list uci >/dev/null 2>&1 || fail "rpcd's uci object is not on the bus"

cat >/etc/opkg.conf <<CONF
dest root /
lists_dir ext /var/opkg-lists
arch all 1
arch noarch 1
arch $(uname -m) 10
CONF
# The libraries the packages depend on come from the machine here.
opkg install --nodeps /tmp/ipk/*.ipk || fail "opkg install"
wait_for 30 hub_pid >/dev/null || fail "the service did not start the hub"
first=$(hub_pid)
echo "ok: installed; the hub runs (pid $first)"

kill -KILL "$first"
wait_for 30 hub_is_not "$first" || fail "the hub was not started again after SIGKILL"
second=$(hub_pid)
echo "ok: SIGKILL of $first; procd started $second"

ubus call uci set '{"config":"tarnweld","section":"main","values":{"log_level":"DEBUG"}}' || fail "uci set"
ubus call uci commit '{"config":"tarnweld"}' || fail "uci commit"
wait_for 30 hub_is_not "$second" || fail "the UCI commit did not restart the hub"
third=$(hub_pid)
tr '\0' ' ' <"/proc/$third/cmdline" | grep -q -- "-l DEBUG" || fail "the new hub runs without -l DEBUG"
echo "ok: a UCI commit through rpcd restarted the hub ($third) with -l DEBUG"

start=$(date +%s)
/etc/init.d/tarnweld stop
wait_for "$term_timeout" hub_gone || fail "the hub still runs $term_timeout s after SIGTERM"
echo "ok: stopped in $(($(date +%s) - start)) s (term_timeout $term_timeout s)"
/etc/init.d/tarnweld start
wait_for 30 hub_pid >/dev/null || fail "the hub did not start again"

echo '{"edited": true}' >/etc/tarnweld/di-pn532.cfg
opkg install --nodeps /tmp/ipk-upgrade/*.ipk || fail "opkg upgrade"
grep -q edited /etc/tarnweld/di-pn532.cfg || fail "the upgrade replaced the edited di-pn532.cfg"
[ -f /etc/tarnweld/di-pn532.cfg-opkg ] || fail "the upgrade did not put the new di-pn532.cfg beside it"
wait_for 30 hub_pid >/dev/null || fail "no hub after the upgrade"
echo "ok: upgrade kept the edited conffile and the hub runs"

# Dependents first: tarnweld-tna needs tarnweld-pn532, all need tarnweld-core.
for name in tarnweld-tna tarnweld-ble tarnweld-pn532 tarnweld-ubus tarnweld-prod; do
	opkg list-installed | grep -q "^$name " || continue
	opkg remove "$name" || fail "opkg remove $name"
done
opkg remove tarnweld-core || fail "opkg remove tarnweld-core"
wait_for "$term_timeout" hub_gone || fail "the hub still runs after the removal"
[ ! -e /etc/init.d/tarnweld ] || fail "the init script is still there"
grep -q edited /etc/tarnweld/di-pn532.cfg || fail "the removal dropped the edited conffile"
echo "ok: removal stopped the hub and kept the edited conffile"
