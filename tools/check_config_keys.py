#!/usr/bin/env python3
"""Every key the code reads from a device's settings files has a row in
docs/configuration.md.

  check_config_keys.py [source-root [doc]]

The keys come from where the code names them:
  hip.conf        the parser's table of known keys (kKnownKeys, util/hip_conf.cpp)
  platform.json   the built-in schema (PLATFORM_SCHEMA, platform/PlatformSchema.cpp)
  dataplane.conf  the members its loader asks for (io/sockets-select/io.cpp)
  vantor.conf     the key arguments of the main configuration's readers and
                  writers, across the tree (MAIN_READERS below); a unit that
                  loads the file into a map gives the keys it looks up there;
                  and the start-up's table of known keys (kMainConfigKeys,
                  util/hip_settings_check.cpp), which must hold exactly the
                  documented ones

A key is documented when a table row of the file's section (a "## "
heading naming the file in backticks) starts with the key in backticks.
A unit that opens the main configuration but yields no key stops the
check: its reader is one this script does not know yet.
"""
import os
import re
import sys

# A C++ string literal's text, no escapes in keys.
LIT = r'"([A-Za-z0-9_.\-]+)"'

# The main configuration, as the code names it.
MAIN_FILE = r'(?:(?:DeviceUtils::)?getDefaultConfigFullName\(\)|(?:DeviceUtils::)?getConfigPath\("vantor\.conf"\))'

# Calls whose key argument is a key of the main configuration, anywhere in
# the tree: (pattern with one group, the key).
MAIN_READERS = [
    r'getConfigValue\(\s*' + MAIN_FILE + r'\s*,\s*' + LIT,
    r'setConfigValue\(\s*' + MAIN_FILE + r'\s*,\s*' + LIT,
    r'\b(?:get|set)VantorConfigValue\(\s*' + LIT,
    r'\bvn_(?:get|set)VantorConfigForKey\(\s*' + LIT,
    r'\bsaveSetting\(\s*' + LIT,
    # The manager connection's numeric settings.
    r'\bsettingOr\(\s*settings\s*,\s*' + LIT,
    # The proxy feature's settings hook (confValue unless a test's own).
    r'\benv\.setting\(\s*' + LIT,
]

# In a unit that names the main configuration: a map it loads from a
# file that is not another one, and what the same function then looks up
# there, through the map or through the unit's helpers that take the map
# and a key.
MAP_LOAD = r'(?:\bgetConfig\(\s*([^;]*?)\s*,\s*(\w+)\s*,|\bDeviceUtils::getVantorConfig\(\s*()(\w+))'
MAP_LOOKUPS = [
    r'\b{m}(?:\.|->)(?:find|count|at)\(\s*' + LIT,
    r'\b{m}\[\s*' + LIT + r'\s*\]',
    r'\b\w+\(\s*(?:\w+\s*,\s*)?{m}\s*,\s*' + LIT,
]
# Units that load the main configuration only to hand it on.
HANDS_ON = {
    "src/map2/service/HipService.cpp": "the features' settings (FEATURE_SETTINGS)",
    "src/vantor-common/qvl-basic/device/DeviceState.cpp": "DeviceUtils::getVantorConfig's caller",
    "src/util/hip_settings_check.cpp": "the start-up's check of each key against kMainConfigKeys",
}
# Key-taking helpers of units that read the main configuration: the
# helper's name, then the key.
HELPERS = [
    r'\bconfValue\(\s*' + LIT,
    r'\bswitchOn\(\s*' + LIT,
    r'\benv\.setting\(\s*' + LIT,
    r'\bread\(\s*' + LIT + r'\s*,\s*(?:true|false)\s*\)',
]
# The agent's features get the main configuration as "settings".
FEATURE_SETTINGS = [
    r'\bsettings(?:\.|->)(?:find|count|at)\(\s*' + LIT,
    r'\bsettings\[\s*' + LIT + r'\s*\]',
    # A key built from a unit's constant: "<ident>" + ".name".
    r'\bsettings\.find\(std::string\((\w+)\)\s*\+\s*"(\.[A-Za-z0-9_]+)"\)',
]


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    return re.sub(r'//[^\n]*', '', text)


def sources(root):
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for name in sorted(files):
            if name.endswith((".cpp", ".h", ".c")):
                yield os.path.join(folder, name)


def table_keys(text, name):
    """The string literals of the array `name` = { ... }."""
    m = re.search(r'\b' + name + r'\[\]\s*=\s*\{(.*?)\};', text, re.S)
    if m is None:
        return None
    return set(re.findall(LIT, m.group(1)))


def hip_conf_keys(root):
    path = os.path.join(root, "src/util/hip_conf.cpp")
    keys = table_keys(strip_comments(read(path)), "kKnownKeys")
    if not keys:
        sys.exit(f"no key table kKnownKeys in {path}")
    return keys


def platform_keys(root):
    path = os.path.join(root, "src/vantor-common/platform/PlatformSchema.cpp")
    m = re.search(r'PLATFORM_SCHEMA\s*=\s*R"\((.*?)\)"', read(path), re.S)
    if m is None:
        sys.exit(f"no PLATFORM_SCHEMA in {path}")
    keys = set(re.findall(r'"key"\s*:\s*' + LIT, m.group(1)))
    if not keys:
        sys.exit(f"PLATFORM_SCHEMA in {path} names no key")
    return keys


def dataplane_keys(root):
    path = os.path.join(root, "src/io/sockets-select/io.cpp")
    text = strip_comments(read(path))
    keys = set(re.findall(r'\bget(?:Object|Int|Array|Bool|String)Value\(\s*' + LIT, text))
    if not keys:
        sys.exit(f"the dataplane.conf loader in {path} asks for no member")
    return keys


def function_rest(text, at):
    """The text from `at` to the end of its function (a "}" at column 0)."""
    close = text.find("\n}", at)
    return text[at:] if close < 0 else text[at:close]


def main_config_keys(root):
    keys = {}
    silent = []
    for path in sources(root):
        text = strip_comments(read(path))
        rel = os.path.relpath(path, root)
        found = set()
        for pattern in MAIN_READERS:
            found.update(re.findall(pattern, text))
        names_main = re.search(MAIN_FILE + r'|DeviceUtils::getVantorConfig\(', text) or re.search(r'file_in_current\(\s*\w+\s*,\s*"vantor\.conf"', text)
        loads = False
        if names_main:
            # Variables that hold the main configuration's path.
            holders = set(re.findall(r'\b(\w+)\s*=\s*' + MAIN_FILE, text))
            holders.update(re.findall(r'file_in_current\(\s*(\w+)\s*,\s*"vantor\.conf"', text))
            for var in holders:
                for verb in ("get", "set"):
                    found.update(re.findall(r'\b' + verb + r'ConfigValue\(\s*' + var + r'\s*,\s*' + LIT, text))
            for m in re.finditer(MAP_LOAD, text):
                source = m.group(1) or ""
                # Another file's map (a literal name other than the main one).
                if re.search(r'"(?!vantor\.conf")[^"]*"', source):
                    continue
                loads = True
                name = m.group(2) or m.group(4)
                rest = function_rest(text, m.start())
                for look in MAP_LOOKUPS:
                    found.update(re.findall(look.format(m=re.escape(name)), rest))
            for pattern in HELPERS:
                found.update(re.findall(pattern, text))
        if rel.startswith("src/map2/"):
            for pattern in FEATURE_SETTINGS:
                for hit in re.findall(pattern, text):
                    if isinstance(hit, tuple):
                        const = re.search(r'\b' + hit[0] + r'\[\]\s*=\s*' + LIT, text)
                        if const is None:
                            sys.exit(f"{rel}: a key built from {hit[0]}, whose value is not found")
                        hit = const.group(1) + hit[1]
                    found.add(hit)
        # The main configuration loaded, no key seen: a reader unknown here.
        if loads and not found and rel not in HANDS_ON:
            silent.append(rel)
        for key in found:
            keys.setdefault(key, rel)
    if silent:
        sys.exit("units that read the main configuration with no key found (teach "
                 "tools/check_config_keys.py their reader):\n  " + "\n  ".join(silent))
    return keys


def documented(doc_text, file_name):
    """The keys of the table rows in the section of `file_name`."""
    rows = set()
    inside = False
    for line in doc_text.splitlines():
        if line.startswith("## "):
            inside = f"`{file_name}`" in line
            continue
        if inside and re.match(r'\|\s*`', line):
            # A row may name several keys: "`support_email`, `support_url`".
            rows.update(re.findall(r'`([^`]+)`', line.split("|")[1]))
    return rows


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    doc = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs/configuration.md")
    doc_text = read(doc)
    wanted = {
        "vantor.conf": main_config_keys(root),
        "hip.conf": {k: "src/util/hip_conf.cpp" for k in hip_conf_keys(root)},
        "dataplane.conf": {k: "src/io/sockets-select/io.cpp" for k in dataplane_keys(root)},
        "platform.json": {k: "src/vantor-common/platform/PlatformSchema.cpp" for k in platform_keys(root)},
    }
    missing = []
    for file_name, keys in wanted.items():
        rows = documented(doc_text, file_name)
        if not rows:
            missing.append(f"{file_name}: no section with a key table in {doc}")
            continue
        for key, where in sorted(keys.items()):
            if key not in rows:
                missing.append(f"{file_name}: key '{key}' (read in {where}) is not documented")
    # The start-up names a key of the main configuration that is not in its
    # table: the table holds exactly the documented keys.
    table_path = os.path.join(root, "src/util/hip_settings_check.cpp")
    table = table_keys(strip_comments(read(table_path)), "kMainConfigKeys")
    if not table:
        missing.append(f"no key table kMainConfigKeys in {table_path}")
    else:
        rows = documented(doc_text, "vantor.conf")
        for key in sorted(rows - table):
            missing.append(f"vantor.conf: key '{key}' is documented but not in kMainConfigKeys ({table_path})")
        for key in sorted(table - rows):
            missing.append(f"vantor.conf: key '{key}' of kMainConfigKeys ({table_path}) is not documented")
    total = sum(len(k) for k in wanted.values())
    if os.environ.get("CONFIG_KEYS_LIST"):
        for file_name, keys in wanted.items():
            for key, where in sorted(keys.items()):
                print(file_name, key, where)
    if missing:
        print("\n".join(missing))
        print(f"FAILED: {len(missing)} of {total} keys not in {doc}")
        return 1
    print(f"all {total} keys documented")
    return 0


if __name__ == "__main__":
    sys.exit(main())
