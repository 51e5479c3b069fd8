#!/bin/sh
# Reads packages.txt (next to this script) for the OpenWrt package Makefile,
# scripts/make-ipk.sh and the tests:
#
#   packages.sh names                    the package names, in list order
#   packages.sh depends|title PACKAGE    its DEPENDS (one line) or its title
#   packages.sh files PACKAGE            the paths it ships
#   packages.sh conffiles PACKAGE        the paths it keeps (conf and key)
#   packages.sh all                      "KIND PACKAGE PATH [libubus]" lines
#   packages.sh install STAGE DEST PACKAGE
#        copies the paths PACKAGE ships from the staged install STAGE into
#        DEST, modes kept. A listed file missing from STAGE is an error, but
#        for a "libubus" one (a build without OpenWrt's libubus).
set -eu

list="${TARNWELD_PACKAGE_LIST:-$(dirname "$0")/packages.txt}"

entries() {
	awk '!/^[[:space:]]*(#|$)/ && $1 != "package"' "$list"
}

header() {
	# header PACKAGE FIELD: FIELD 2 is DEPENDS, 3 the title.
	awk -F'|' -v name="$1" -v field="$2" '
		$1 ~ /^package[[:space:]]/ {
			split($1, head, /[[:space:]]+/)
			if (head[2] == name) {
				value = $field
				gsub(/^[[:space:]]+|[[:space:]]+$/, "", value)
				print value
				found = 1
			}
		}
		END { exit found ? 0 : 1 }' "$list" || {
		echo "packages.sh: no package $1 in $list" >&2
		exit 1
	}
}

command="${1:-}"
case "$command" in
names)
	awk '$1 == "package" { print $2 }' "$list"
	;;
depends)
	header "$2" 2
	;;
title)
	header "$2" 3
	;;
files)
	entries | awk -v name="$2" '$2 == name && ($1 == "file" || $1 == "conf") { print $3 }'
	;;
conffiles)
	entries | awk -v name="$2" '$2 == name && ($1 == "conf" || $1 == "key") { print $3 }'
	;;
all)
	entries
	;;
install)
	stage="$2" dest="$3" name="$4"
	header "$name" 3 >/dev/null
	entries | awk -v name="$name" '$2 == name && ($1 == "file" || $1 == "conf") { print $3, ($4 == "libubus") }' |
		while read -r path optional; do
			if [ ! -e "$stage$path" ]; then
				[ "$optional" = 1 ] && continue
				echo "packages.sh: $name: $path is not in $stage" >&2
				exit 1
			fi
			mkdir -p "$dest$(dirname "$path")"
			cp -pP "$stage$path" "$dest$path"
		done
	;;
*)
	echo "usage: packages.sh names|depends|title|files|conffiles|all|install ..." >&2
	exit 2
	;;
esac
