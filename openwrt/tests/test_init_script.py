#!/usr/bin/python3
"""The init script's start_service and service_triggers, run by busybox sh
with procd's functions replaced by a recorder (procd-recorder.sh), for a
table of UCI settings; every recorded call is compared exactly.

    test_init_script.py SOURCE_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../..")
INIT = os.path.join(SOURCE, "openwrt/tarnweld/files/tarnweld.init")
RECORDER = os.path.join(SOURCE, "openwrt/tests/procd-recorder.sh")
SHIPPED_CONFIG = os.path.join(SOURCE, "openwrt/tarnweld/files/tarnweld.config")

TRIGGER = ["reload_trigger tarnweld"]


def started(level="INFO", config="/etc/tarnweld/tarnweld-core.cfg"):
    return [
        "open_instance",
        f"set_param command /usr/bin/tarnweld-core -c {config} -l {level}",
        "set_param respawn 3600 5 5",
        "set_param term_timeout 30",
        f"set_param file /etc/config/tarnweld {config}",
        "set_param stdout 1",
        "set_param stderr 1",
        "close_instance",
    ] + TRIGGER


def settings(*options):
    return "config tarnweld 'main'\n" + "".join(f"\toption {name} '{value}'\n" for name, value in options)


# (what, /etc/config/tarnweld, recorded calls)
CASES = [
    ("the shipped settings", open(SHIPPED_CONFIG, encoding="utf-8").read(), started()),
    ("no settings at all", "", started()),
    ("disabled", settings(("enabled", "0")), TRIGGER),
    ("disabled in words", settings(("enabled", "off")), TRIGGER),
    ("enabled in words", settings(("enabled", "yes")), started()),
    ("log level DEBUG", settings(("log_level", "DEBUG")), started(level="DEBUG")),
    ("log level ERROR", settings(("enabled", "1"), ("log_level", "ERROR")), started(level="ERROR")),
    ("another configuration file", settings(("config_file", "/etc/tarnweld/site.cfg")),
     started(config="/etc/tarnweld/site.cfg")),
    ("level and file together", settings(("log_level", "WARN"), ("config_file", "/tmp/t.cfg")),
     started(level="WARN", config="/tmp/t.cfg")),
]


class InitScript(unittest.TestCase):
    def test_start_service_for_each_setting(self):
        for what, config, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as uci:
                with open(os.path.join(uci, "tarnweld"), "w", encoding="utf-8") as file:
                    file.write(config)
                script = f'. "{RECORDER}"; . "{INIT}"; start_service; service_triggers'
                result = subprocess.run(["busybox", "sh", "-c", script], env={"UCI_CONFIG_DIR": uci, "PATH": os.environ["PATH"]},
                                        capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.stdout.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()
