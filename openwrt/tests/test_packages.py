#!/usr/bin/python3
"""The install against the packages: a build installed with DESTDIR holds
exactly the files openwrt/tarnweld/packages.txt gives to a package, none of
them needs an rpath or the build tree, the OpenWrt package Makefile agrees
with the list, and the .ipk packages made from that install by
scripts/make-ipk.sh carry the right control data and files.

    test_packages.py SOURCE_DIR BUILD_DIR [WITH_LIBUBUS: 0|1]
"""

import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
WITH_LIBUBUS = len(sys.argv) > 3 and sys.argv[3] in ("1", "ON", "TRUE")
del sys.argv[1:]
FEED = os.path.join(SOURCE, "openwrt/tarnweld")
PACKAGES_SH = os.path.join(FEED, "packages.sh")


def packages(*args):
    return subprocess.run([PACKAGES_SH, *args], capture_output=True, text=True, check=True).stdout.splitlines()


def entries():
    """(kind, package, path, optional) of every line of the list."""
    return [(line.split()[0], line.split()[1], line.split()[2], line.split()[3:] == ["libubus"])
            for line in packages("all")]


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


class Packaging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarnweld-packages-")
        cls.stage = os.path.join(cls.work, "stage")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], env={**os.environ, "DESTDIR": cls.stage},
                       check=True, stdout=subprocess.DEVNULL)
        cls.staged = set()
        for directory, _, files in os.walk(cls.stage):
            for name in files:
                cls.staged.add(os.path.join(directory, name)[len(cls.stage):])
        made = subprocess.run([os.path.join(SOURCE, "scripts/make-ipk.sh"), cls.stage, os.path.join(cls.work, "ipk")],
                              capture_output=True, text=True, check=True)
        print(made.stdout + made.stderr, end="")
        cls.ipks = {line.split()[0]: (int(line.split()[1]), line.split()[2]) for line in made.stdout.splitlines()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_install_holds_exactly_the_listed_files(self):
        listed = [path for kind, _, path, _ in entries() if kind in ("file", "conf")]
        self.assertEqual(sorted({p for p in listed if listed.count(p) > 1}), [], "listed twice")
        optional = {path for kind, _, path, opt in entries() if opt}
        expected = {path for path in listed if WITH_LIBUBUS or path not in optional}
        self.assertEqual(sorted(self.staged - expected), [], "installed, but in no package")
        self.assertEqual(sorted(expected - self.staged), [], "in a package, but not installed")
        keys = {path for kind, _, path, _ in entries() if kind == "key"}
        self.assertEqual(sorted(keys & self.staged), [], "a key or secret shipped")
        self.assertEqual(sorted({kind for kind, _, _, _ in entries()} - {"file", "conf", "key"}), [])

    def test_installed_files_stand_on_their_own(self):
        ours = {os.path.basename(p) for p in self.staged if p.startswith("/usr/lib/lib")}
        for path in sorted(self.staged):
            full = self.stage + path
            if not is_elf(full):
                continue
            dynamic = subprocess.run(["readelf", "-d", full], capture_output=True, text=True, check=True).stdout
            with self.subTest(path):
                self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")
                self.assertNotIn(os.path.abspath(BUILD), dynamic)
                for needed in re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic):
                    if needed.startswith("libtarnweld") or needed == "libktr540.so":
                        self.assertIn(needed, ours, "needs a library of ours that is not installed")
        # The shipped configuration points at installed files only.
        for path in sorted(p for p in self.staged if p.endswith(".cfg")):
            with open(self.stage + path, encoding="utf-8") as file:
                text = file.read()
            for named in re.findall(r'"(/(?:usr|etc)/[^"]+)"', text):
                if named.endswith((".so", ".cfg")) and not named.endswith(("di-ubus.so", "di-ubus.cfg")):
                    self.assertIn(named, self.staged, f"{path} names a file nothing installs")
        with open(self.stage + "/etc/tarnweld/tarnweld-core.cfg", encoding="utf-8") as file:
            self.assertEqual(file.read().count('"path": "/usr/lib/tarnweld"'), 2)

    def test_openwrt_makefile_agrees_with_the_list(self):
        with open(os.path.join(FEED, "Makefile"), encoding="utf-8") as file:
            makefile = file.read()
        names = packages("names")
        self.assertEqual(re.findall(r"BuildPackage,([\w-]+)", makefile), names)
        for name in names:
            with self.subTest(name):
                depends = re.search(rf"define Package/{name}\n(?:.*\n)*?  DEPENDS:=(.*)\n", makefile).group(1)
                self.assertEqual(depends.split(), ["+" + d for d in packages("depends", name)[0].split()])
                title = re.search(rf"define Package/{name}\n(?:.*\n)*?  TITLE:=(.*)\n", makefile).group(1)
                self.assertEqual(title, packages("title", name)[0])
                conffiles = re.search(rf"define Package/{name}/conffiles\n((?:.*\n)*?)endef", makefile).group(1)
                self.assertEqual(conffiles.split(), packages("conffiles", name))
                install = re.search(rf"define Package/{name}/install\n((?:.*\n)*?)endef", makefile).group(1)
                self.assertEqual(install.split(), ["$(TARNWELD_PACKAGES)", "install", "$(PKG_INSTALL_DIR)", "$(1)", name])

    def test_ipk_control_and_data(self):
        expected_names = [n for n in packages("names") if WITH_LIBUBUS or n != "tarnweld-ubus"]
        self.assertEqual(sorted(self.ipks), sorted(expected_names))
        for name, (size, path) in sorted(self.ipks.items()):
            with self.subTest(name), tarfile.open(path, "r:gz") as outer:
                self.assertEqual(outer.getnames(), ["./debian-binary", "./data.tar.gz", "./control.tar.gz"])
                self.assertEqual(outer.extractfile("./debian-binary").read(), b"2.0\n")
                control = tarfile.open(fileobj=io.BytesIO(outer.extractfile("./control.tar.gz").read()))
                data = tarfile.open(fileobj=io.BytesIO(outer.extractfile("./data.tar.gz").read()))

                fields = dict(line.split(": ", 1) for line in
                              control.extractfile("./control").read().decode().splitlines())
                depends = packages("depends", name)[0].split()
                self.assertEqual(fields["Package"], name)
                self.assertEqual(fields["Version"], "0.1.0-1")
                self.assertEqual(fields.get("Depends", ""), ", ".join(depends))
                self.assertEqual(fields["Architecture"], os.uname().machine)
                self.assertEqual(fields["Description"], packages("title", name)[0])
                files = [m for m in data.getmembers() if m.isfile()]
                self.assertEqual(int(fields["Installed-Size"]), sum(m.size for m in files))
                self.assertEqual(size, sum(m.size for m in files))

                self.assertEqual(sorted(m.name[1:] for m in files + [m for m in data.getmembers() if m.issym()]),
                                 sorted(packages("files", name) if WITH_LIBUBUS or name != "tarnweld-ubus" else []))
                self.assertEqual([m.name for m in data.getmembers() + control.getmembers() if m.uid or m.gid], [])
                members = control.getnames()
                conffiles = packages("conffiles", name)
                self.assertEqual(control.extractfile("./conffiles").read().decode().splitlines(), conffiles)
                scripts = sorted(m for m in members if m in ("./postinst", "./prerm"))
                self.assertEqual(scripts, ["./postinst", "./prerm"] if name == "tarnweld-core" else [])
                for script in scripts:
                    self.assertEqual(control.getmember(script).mode & 0o111, 0o111)
                init = [m for m in files if m.name == "./etc/init.d/tarnweld"]
                for member in init:
                    self.assertEqual(member.mode & 0o777, 0o755)
                for member in files:
                    if member.name.startswith("./etc/"):
                        self.assertEqual(member.mode & 0o022, 0, member.name)
        print("installed sizes (stripped): " + ", ".join(f"{n} {s}" for n, (s, _) in sorted(self.ipks.items())))


if __name__ == "__main__":
    unittest.main(verbosity=2)
