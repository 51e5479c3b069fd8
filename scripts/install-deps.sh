#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run the system.
# Idempotent: packages already present are skipped quickly by apt-get.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config git
  clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libzmq3-dev cppzmq-dev
  rapidjson-dev
  libcrypto++-dev
  libcurl4-openssl-dev curl
  libmosquitto-dev mosquitto mosquitto-clients
  uuid-dev
  libnfc-dev libnfc-bin
  libssl-dev openssl
  libwebsocketpp-dev libasio-dev
  g++-mips-linux-gnu qemu-user
  socat util-linux procps python3
  shellcheck busybox
  chromium
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The TNA service simulator's npm packages, exactly as its lock file pins them. Runs npm ci only when
# node_modules is missing or was installed from another lock file.
tna_service_sim_packages() {
  local sim lock stamp
  sim="$(cd "$(dirname "$0")/.." && pwd)/sim/tna-service"
  lock=$(sha256sum "$sim/package-lock.json" | cut -d' ' -f1)
  stamp="$sim/node_modules/.tarnweld-lock-sha256"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock" ]; then
    return
  fi
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm not found; sim/tna-service needs Node.js 18 or later with npm" >&2
    exit 1
  fi
  (cd "$sim" && npm ci --no-audit --no-fund)
  echo "$lock" > "$stamp"
}

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  tna_service_sim_packages
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
tna_service_sim_packages
