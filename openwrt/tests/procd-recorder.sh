# Sourced by busybox sh before an init script: stand-ins for the UCI reader
# of /lib/functions.sh (config_load, config_get, config_get_bool over the
# files in $UCI_CONFIG_DIR) and for the procd functions, which print each
# call as one line instead of talking to procd. Covers what our init script
# uses: named sections, plain options.
# shellcheck shell=dash

uci_value() {
	# uci_value SECTION OPTION: the value from the loaded file, if any.
	awk -v section="$1" -v option="$2" '
		function unquote(text) {
			if (text ~ /^'\''.*'\''$/ || text ~ /^".*"$/) return substr(text, 2, length(text) - 2)
			return text
		}
		$1 == "config" { current = unquote($3) }
		$1 == "option" && current == section && $2 == option {
			value = $0
			sub(/^[[:space:]]*option[[:space:]]+[^[:space:]]+[[:space:]]+/, "", value)
			print unquote(value)
			found = 1
		}
		END { exit found ? 0 : 1 }' "$UCI_LOADED"
}

config_load() {
	UCI_LOADED="$UCI_CONFIG_DIR/$1"
}

config_get() {
	local _found
	if _found=$(uci_value "$2" "$3"); then
		eval "$1=\$_found"
	else
		eval "$1=\${4:-}"
	fi
}

config_get_bool() {
	local value
	config_get value "$2" "$3" "${4:-0}"
	case "$value" in
	1 | on | true | yes | enabled) value=1 ;;
	0 | off | false | no | disabled) value=0 ;;
	*) value="${4:-0}" ;;
	esac
	eval "$1=\$value"
}

procd_open_instance() { echo "open_instance${*:+ $*}"; }
procd_set_param() { echo "set_param $*"; }
procd_append_param() { echo "append_param $*"; }
procd_close_instance() { echo "close_instance"; }
procd_add_reload_trigger() { echo "reload_trigger $*"; }
