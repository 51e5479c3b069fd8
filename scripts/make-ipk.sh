#!/usr/bin/env bash
# Makes the Tarnweld .ipk packages for this machine from a staged install
# (`make build-release` stages one in build-release/stage), so that install,
# upgrade and removal with opkg can be tried here. For a router, OpenWrt's
# build system makes the packages from openwrt/tarnweld/Makefile.
#
#   scripts/make-ipk.sh STAGE OUTDIR [ARCH]
#
# One NAME_VERSION_ARCH.ipk per package of openwrt/tarnweld/packages.txt: a
# gzip'd tar of debian-binary, control.tar.gz (control, conffiles, the
# maintainer scripts of openwrt/tarnweld/files/NAME.postinst|prerm) and
# data.tar.gz (the package's files, ELF files stripped as OpenWrt strips
# them). A package none of whose files were built (tarnweld-ubus without
# OpenWrt's libubus) is left out with a note. Each made package is printed as
# "NAME INSTALLED-SIZE-IN-BYTES FILE".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
feed="$root/openwrt/tarnweld"
packages="$feed/packages.sh"

if [ $# -lt 2 ]; then
  echo "usage: make-ipk.sh STAGE OUTDIR [ARCH]" >&2
  exit 2
fi
stage="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
arch="${3:-$(uname -m)}"
strip="${STRIP:-strip}"
# TARNWELD_IPK_RELEASE overrides the package release (an upgrade to try).
release="${TARNWELD_IPK_RELEASE:-$(sed -n 's/^PKG_RELEASE:=//p' "$feed/Makefile")}"
version="$(sed -n 's/^PKG_VERSION:=//p' "$feed/Makefile")-$release"
maintainer="$(sed -n 's/^PKG_MAINTAINER:=//p' "$feed/Makefile")"
license="$(sed -n 's/^PKG_LICENSE:=//p' "$feed/Makefile")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Every file and directory root-owned, in a fixed order: the same stage gives
# the same archive.
pack() {
  local dir="$1" archive="$2"
  (cd "$dir" && find . -mindepth 1 | LC_ALL=C sort |
    tar --owner=0 --group=0 --numeric-owner --mtime=@0 --no-recursion -T - -cf - | gzip -9n >"$archive")
}

for name in $("$packages" names); do
  data="$work/$name/data"
  control="$work/$name/control"
  mkdir -p "$data" "$control"
  "$packages" install "$stage" "$data" "$name"
  if [ -z "$(find "$data" -type f -print -quit)" ]; then
    echo "make-ipk: $name: none of its files is in $stage (not built here); no package" >&2
    continue
  fi
  while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      "$strip" --strip-unneeded "$file"
    fi
  done < <(find "$data" -type f -print0)

  size=0
  while read -r bytes; do
    size=$((size + bytes))
  done < <(find "$data" -type f -printf '%s\n')
  depends="$("$packages" depends "$name" | sed 's/ \+/, /g')"
  {
    echo "Package: $name"
    echo "Version: $version"
    [ -z "$depends" ] || echo "Depends: $depends"
    echo "Source: openwrt/tarnweld"
    echo "License: $license"
    echo "Section: utils"
    echo "Maintainer: $maintainer"
    echo "Architecture: $arch"
    echo "Installed-Size: $size"
    echo "Description: $("$packages" title "$name")"
  } >"$control/control"
  "$packages" conffiles "$name" >"$control/conffiles"
  [ -s "$control/conffiles" ] || rm "$control/conffiles"
  for script in postinst prerm; do
    if [ -f "$feed/files/$name.$script" ]; then
      install -m 0755 "$feed/files/$name.$script" "$control/$script"
    fi
  done

  package="$work/$name/package"
  mkdir -p "$package"
  echo "2.0" >"$package/debian-binary"
  pack "$data" "$package/data.tar.gz"
  pack "$control" "$package/control.tar.gz"
  file="$out/${name}_${version}_${arch}.ipk"
  (cd "$package" && tar --owner=0 --group=0 --numeric-owner --mtime=@0 -cf - ./debian-binary ./data.tar.gz \
    ./control.tar.gz | gzip -9n >"$file")
  echo "$name $size $file"
done
