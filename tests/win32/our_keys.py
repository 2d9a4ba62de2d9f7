#!/usr/bin/env python3
"""Our registration as a regedit export holds it: one sorted line per value, "key | name = value",
for the class keys, the ProgIDs, both type libraries and the interfaces those describe, in every
registry view the export contains (a 32-bit view's keys keep their Wow6432Node part).
The type libraries' FLAGS are left out: the platform's own registration adds the disk-image flag,
which the library does not declare.
  our_keys.py EXPORT.reg"""
import re
import sys

CLASSES = {"{3DD8CA3E-B4A7-42F0-A4C0-503EAED2860A}", "{1EAA78AA-D1BE-4EFC-A84A-DEBCF23EDECC}",
           "{21744B2B-5E48-4420-A73C-E907AC51C217}", "{34CFDFCA-4D2C-48E2-BADD-A13B55BD6672}"}
LIBRARIES = {"{DFC67B57-C479-4945-B411-48FBE15C85ED}", "{72F675AB-BE80-48F0-8E3E-822F79D14C20}"}
PROGIDS = re.compile(r"^(ZelIOSystem|ZelConnection)\.", re.I)

raw = open(sys.argv[1], "rb").read()
text = raw.decode("utf-16" if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-8").replace("\r", "")
values = {}  # key -> [(name, value)]
key = None
for line in text.split("\n"):
    if line.startswith("[") and line.endswith("]"):
        key = line[1:-1]
        values.setdefault(key, [])
    elif key and "=" in line:
        name, _, value = line.partition("=")
        values[key].append((name, value))

root = re.compile(r"^HKEY_LOCAL_MACHINE\\Software\\Classes\\((?:Wow6432Node\\)?)(.*)$", re.I)
ours_interfaces = set()
for k, vs in values.items():
    m = root.match(k)
    if m and re.match(r"^Interface\\\{[^}]*\}\\TypeLib$", m.group(2), re.I):
        if any(n == "@" and v.strip('"').upper() in LIBRARIES for n, v in vs):
            ours_interfaces.add((m.group(1) + m.group(2).split("\\")[1]).upper())


def ours(view, rest):
    parts = rest.split("\\")
    head = parts[0].upper()
    if head == "CLSID" and len(parts) > 1:
        return parts[1].upper() in CLASSES
    if head == "TYPELIB" and len(parts) > 1:
        return parts[1].upper() in LIBRARIES
    if head == "INTERFACE" and len(parts) > 1:
        return (view + parts[1]).upper() in ours_interfaces
    return bool(PROGIDS.match(parts[0]))


lines = []
for k, vs in values.items():
    m = root.match(k)
    if not m or not ours(m.group(1), m.group(2)):
        continue
    rel = m.group(1) + m.group(2)
    if re.search(r"\\FLAGS$", rel, re.I):
        continue
    lines.append(rel + " |")  # the key itself, valued or not
    lines += ["%s | %s = %s" % (rel, n, v) for n, v in vs]
print("\n".join(sorted(set(lines))))
