#!/usr/bin/env python3
"""tools/check_config_keys.py on a small source tree (configkeys/): each way
a key reaches the code, documented or not, and the readers it cannot see."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "tools", "check_config_keys.py")
FIXTURE = os.path.join(HERE, "configkeys")


def edit(root, name, old, new):
    path = os.path.join(root, name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert old in text, f"{old!r} not in {name}"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def add(root, name, text):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class CheckConfigKeys(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="configkeys.")
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copytree(FIXTURE, self.root, dirs_exist_ok=True)

    def run_check(self):
        done = subprocess.run([sys.executable, CHECK, self.root, os.path.join(self.root, "configuration.md")],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout + done.stderr

    def missing(self, output):
        return set(re.findall(r"^([\w.]+): key '([^']+)'", output, re.M))

    def test_documented_tree_passes(self):
        code, output = self.run_check()
        self.assertEqual(code, 0, output)
        self.assertIn("all 10 keys documented", output)

    def test_a_key_new_in_the_code_is_listed(self):
        # One new key per source the check reads, each as the code names it.
        cases = [
            ("src/util/hip_conf.cpp", '"overlay_mtu"}', '"overlay_mtu", "relay_probe_interval"}',
             ("hip.conf", "relay_probe_interval")),
            ("src/io/sockets-select/io.cpp", "  return true;",
             '  const int q = file.getIntValue("writer_queue_size");\n  return true;',
             ("dataplane.conf", "writer_queue_size")),
            ("src/vantor-common/platform/PlatformSchema.cpp", '  {"key": "id",',
             '  {"key": "prio", "type": "int", "required": false},\n  {"key": "id",',
             ("platform.json", "prio")),
            ("src/map2/features/Feature.cpp", "  auto it = settings.find",
             '  auto cap = settings["max_monitor_threads"];\n  auto it = settings.find',
             ("vantor.conf", "max_monitor_threads")),
            ("src/map2/features/Feature.cpp", "return values.find(\"key_treatment\") != values.end();",
             "return values.find(\"key_treatment\") != values.end() && values.count(\"ssl_ciphers\");",
             ("vantor.conf", "ssl_ciphers")),
        ]
        for name, old, new, expected in cases:
            with self.subTest(expected=expected):
                shutil.rmtree(self.root)
                shutil.copytree(FIXTURE, self.root)
                edit(self.root, name, old, new)
                code, output = self.run_check()
                self.assertEqual(code, 1, output)
                self.assertEqual(self.missing(output), {expected}, output)

    def test_a_row_counts_only_in_its_files_section(self):
        # "udp_port" moved from the hip.conf table to the vantor.conf one.
        edit(self.root, "configuration.md", "| `udp_port` | integer |\n", "")
        edit(self.root, "configuration.md", "| `key_treatment` | text |\n",
             "| `key_treatment` | text |\n| `udp_port` | integer |\n")
        edit(self.root, "src/util/hip_settings_check.cpp", '"key_treatment"}', '"key_treatment", "udp_port"}')
        code, output = self.run_check()
        self.assertEqual(code, 1, output)
        self.assertEqual(self.missing(output), {("hip.conf", "udp_port")}, output)

    def test_another_files_map_gives_no_main_configuration_key(self):
        # The fixture reads "lsi_prefix" from hip.conf's map in a unit that
        # also reads the main configuration: documented nowhere, never asked for.
        with open(os.path.join(self.root, "configuration.md"), encoding="utf-8") as f:
            self.assertNotIn("lsi_prefix", f.read())
        code, output = self.run_check()
        self.assertEqual(code, 0, output)

    def test_a_reader_it_cannot_see_stops_the_check(self):
        add(self.root, "src/map2/features/Other.cpp",
            "int Other::limit() {\n"
            "  ConfigUtils::Values conf;\n"
            "  ConfigUtils::getConfig(DeviceUtils::getConfigPath(\"vantor.conf\"), conf, '=');\n"
            "  return conf.value(\"other_limit\");\n"
            "}\n")
        code, output = self.run_check()
        self.assertNotEqual(code, 0, output)
        self.assertIn("src/map2/features/Other.cpp", output)

    def test_the_start_ups_key_table_holds_the_documented_keys(self):
        # The table that names unknown keys at start drifts either way.
        for old, new, wanted in [
            ('"feature_debug",', "", "documented but not in kMainConfigKeys"),
            ('"key_treatment"}', '"key_treatment", "log_dset"}', "of kMainConfigKeys"),
        ]:
            with self.subTest(wanted=wanted):
                shutil.rmtree(self.root)
                shutil.copytree(FIXTURE, self.root)
                edit(self.root, "src/util/hip_settings_check.cpp", old, new)
                code, output = self.run_check()
                self.assertEqual(code, 1, output)
                self.assertIn(wanted, output)

    def test_a_missing_key_table_stops_the_check(self):
        edit(self.root, "src/util/hip_conf.cpp", "kKnownKeys", "kKeys")
        code, output = self.run_check()
        self.assertNotEqual(code, 0, output)
        self.assertIn("no key table kKnownKeys", output)


if __name__ == "__main__":
    unittest.main()
