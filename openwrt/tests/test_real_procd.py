#!/usr/bin/python3
"""The .ipk packages on OpenWrt's real procd, ubusd, rpcd and opkg, in a
private root: mount, pid and network namespaces with an overlay on /, a /dev
of its own, busybox as /bin/sh and the tools a developer built by hand
(DEVELOPERS.md) copied in, with the PN532 reader's emulator and the
time-and-attendance service's simulator of this build. The steps are in
real-procd-scenario.sh: the service starts, SIGKILL of the hub brings it
back, a UCI commit through rpcd restarts it with the new setting, a stop
(SIGTERM) ends it within term_timeout and loses no punch taken just before,
an upgrade keeps an edited conffile, the removal stops it. Where the tools
are missing the test says so and skips (77).

    test_real_procd.py SOURCE_DIR BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

SOURCE, BUILD = sys.argv[1], sys.argv[2]
TOOLS = os.environ.get("TARNWELD_OPENWRT_TOOLS", "/tmp/openwrt-tools")
PROGRAMS = ["procd", "ubusd", "rpcd", "opkg", "uci", "ubus", "jshn"]
# rc.common and what it sources: functions.sh reads /lib/config/uci.sh for
# config_load, procd.sh talks to procd through jshn.sh.
SHELL_LIBRARIES = ["etc/rc.common", "lib/functions.sh", "lib/config/uci.sh", "lib/functions/procd.sh",
                   "lib/functions/service.sh", "share/libubox/jshn.sh"]
PN532_SIM = os.path.join(BUILD, "bin", "pn532-sim")
TNA_SIM = os.path.join(SOURCE, "sim", "tna-service")
SKIP = 77
# The scenario takes about two minutes, most of it the hub's stops (14 s each).
TIMEOUT = 270


def find_program(name):
    for directory in ("sbin", "bin"):
        path = os.path.join(TOOLS, directory, name)
        if os.access(path, os.X_OK):
            return path
    return None


def main():
    missing = [p for p in PROGRAMS if not find_program(p)]
    missing += [f for f in SHELL_LIBRARIES if not os.path.exists(os.path.join(TOOLS, f))]
    if missing:
        print(f"skipped: OpenWrt's procd, ubusd, rpcd and opkg are not on this machine (missing under {TOOLS}: "
              f"{', '.join(missing)}); Debian packages none of them, DEVELOPERS.md says how to build them by hand")
        return SKIP
    missing = [t for t in ("busybox", "unshare", "ip", "node") if not shutil.which(t)]
    missing += [p for p in (PN532_SIM, os.path.join(TNA_SIM, "node_modules", "socket.io")) if not os.path.exists(p)]
    if missing:
        print(f"skipped: missing {', '.join(missing)} (scripts/install-deps.sh installs the packages and the "
              f"simulator's npm packages; pn532-sim is built with the tests)")
        return SKIP
    if os.geteuid() != 0:
        print("skipped: the private root (mount namespace, overlay, chroot) needs root")
        return SKIP

    work = tempfile.mkdtemp(prefix="tarnweld-procd-")
    try:
        stage = os.path.join(work, "stage")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], env={**os.environ, "DESTDIR": stage},
                       check=True, stdout=subprocess.DEVNULL)
        make_ipk = os.path.join(SOURCE, "scripts/make-ipk.sh")
        subprocess.run([make_ipk, stage, os.path.join(work, "ipk")], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([make_ipk, stage, os.path.join(work, "ipk-upgrade")], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "TARNWELD_IPK_RELEASE": "2"})
        # Everything but the overlay's mounts is set up from inside the namespace.
        setup = f"""set -e
root={work}/root
layers={work}/layers
# The upper layer on a file system of its own: overlayfs refuses one inside its lower tree.
mkdir -p $root $layers
mount -t tmpfs tmpfs $layers
mkdir -p $layers/upper $layers/work
mount -t overlay overlay -o lowerdir=/,upperdir=$layers/upper,workdir=$layers/work $root
# A /dev of its own: the machine's device nodes it needs, ptys of a devpts
# instance of its own (the reader's emulator serves one) and room for the
# scenario's /dev/log.
mount -t tmpfs -o mode=755 tmpfs $root/dev
for node in null zero full random urandom tty; do
  touch $root/dev/$node
  mount --bind /dev/$node $root/dev/$node
done
mkdir $root/dev/pts $root/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts $root/dev/pts
ln -s pts/ptmx $root/dev/ptmx
mount -t proc proc $root/proc
mount -t tmpfs tmpfs $root/run
# /var/run and /var/lock of this machine point into /run.
mkdir -p $root/run/lock
# The service's simulator listens on loopback, which a new network namespace has down.
ip link set lo up
cp "$(command -v busybox)" $root/bin/sh
for program in {' '.join(PROGRAMS)}; do
  cp "$(ls {TOOLS}/sbin/$program {TOOLS}/bin/$program 2>/dev/null | head -n 1)" $root/sbin/$program
done
cp -a {TOOLS}/lib/lib*.so* $root/usr/lib/
mkdir -p $root/lib/functions $root/lib/config $root/usr/share/libubox $root/etc/config $root/etc/rc.d
cp {TOOLS}/etc/rc.common $root/etc/rc.common
cp {TOOLS}/lib/functions.sh $root/lib/functions.sh
cp {TOOLS}/lib/config/uci.sh $root/lib/config/uci.sh
cp {TOOLS}/lib/functions/procd.sh {TOOLS}/lib/functions/service.sh $root/lib/functions/
cp {TOOLS}/share/libubox/jshn.sh $root/usr/share/libubox/jshn.sh
mkdir -p $root/tmp/ipk $root/tmp/ipk-upgrade $root/tmp/sim
cp {work}/ipk/*.ipk $root/tmp/ipk/
cp {work}/ipk-upgrade/*.ipk $root/tmp/ipk-upgrade/
cp {PN532_SIM} $root/tmp/sim/pn532-sim
cp -a {TNA_SIM} $root/tmp/sim/tna-service
cp {SOURCE}/openwrt/tests/real-procd-scenario.sh $root/tmp/
ldconfig -r $root 2>/dev/null || true
exec chroot $root /bin/sh /tmp/real-procd-scenario.sh
"""
        # --kill-child: a scenario that overruns its time ends with everything it started.
        command = ["unshare", "--mount", "--pid", "--net", "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c",
                   setup]
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, check=False)
        except subprocess.TimeoutExpired as overrun:
            for output in (overrun.stdout, overrun.stderr):
                print(output.decode() if isinstance(output, bytes) else output or "", end="")
            print(f"FAIL: the scenario did not end within {TIMEOUT} s")
            return 1
        print(result.stdout + result.stderr, end="")
        return 0 if result.returncode == 0 else 1
    finally:
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
