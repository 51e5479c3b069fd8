#!/usr/bin/env bash
# Installs every Debian package needed to build, test and run the system.
# Idempotent: packages already present are skipped quickly by apt-get.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config git
  clang libclang-rt-14-dev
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
  chromium
  libjson-c-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# OpenWrt's system-bus stack (libubox, libubus, ubusd, libuci, rpcd) is not packaged by Debian. When
# the shared sources sit next to the repository, build and install them into /usr/local (needs
# libjson-c-dev, so this runs after the packages are in place).
openwrt_stack() {
  local repo openwrt
  repo=$(cd "$(dirname "$0")/.." && pwd)
  openwrt="$repo/../shared/openwrt"
  if [ -x "$openwrt/build-host.sh" ] && ! ldconfig -p | grep -q 'libubus\.so'; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo "$openwrt/build-host.sh" /usr/local
  fi
}

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  openwrt_stack
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
openwrt_stack
