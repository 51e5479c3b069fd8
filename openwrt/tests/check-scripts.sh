#!/bin/sh
# The shell scripts of the packages: every one passes shellcheck; those that
# run on the router (init script, maintainer scripts, the recorder that
# stands in for procd) also parse with busybox sh, the router's shell.
#
#   check-scripts.sh SOURCE_DIR
set -u
source_dir="${1:-$(dirname "$0")/../..}"
feed="$source_dir/openwrt/tarnweld"
router="$feed/files/tarnweld.init $feed/files/tarnweld-core.postinst $feed/files/tarnweld-core.prerm
  $feed/packages.sh $source_dir/openwrt/tests/procd-recorder.sh
  $source_dir/openwrt/tests/real-procd-scenario.sh"
host="$source_dir/scripts/make-ipk.sh $source_dir/openwrt/tests/check-scripts.sh"

status=0
for tool in shellcheck busybox; do
	if ! command -v "$tool" >/dev/null; then
		echo "check-scripts: $tool is missing (scripts/install-deps.sh installs it)" >&2
		exit 1
	fi
done
# shellcheck disable=SC2086 # the lists are split on purpose
for file in $router $host; do
	shellcheck -x "$file" || status=1
done
# shellcheck disable=SC2086
for file in $router; do
	busybox sh -n "$file" || {
		echo "check-scripts: $file does not parse with busybox sh" >&2
		status=1
	}
done
[ "$status" -eq 0 ] && echo "check-scripts: all scripts pass"
exit "$status"
