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
cd "$root/demo"
exec "$bin" -c "$root/demo/tarnweld-core.cfg"
