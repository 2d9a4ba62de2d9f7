#!/usr/bin/env python3
"""Builds the Windows Installer package of one lane from CPack's staging folder.

The COM registration becomes the package's own registry rows, read from the modules' registry
scripts and type libraries, so that nothing self-registers: the keys regsvr32 writes are written
and removed by the installer like its files. wixl has no Class, TypeLib, Environment or Condition
elements, so the optional PATH entry (property ADDTOPATH) is added with msibuild afterwards.

  zel_msi.py --stage DIR --out FILE.msi --lane win32|win64 --version X.Y.Z --upgrade-code GUID
             --name NAME --manufacturer TEXT --rgs MODULE=FILE.rgs... --typelib MODULE[/N]=FILE.tlb...
             [--exclude GLOB...] [--wixl PATH] [--msibuild PATH]
"""
import argparse
import fnmatch
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import uuid
from xml.sax.saxutils import quoteattr

# ---- registry scripts ----


class RgsError(Exception):
    pass


def rgs_tokens(text):
    # The registrar's tokens: braces standing alone, '=', 'quoted text' ('' is a quote), words.
    pos, n = 0, len(text)
    while True:
        while pos < n and text[pos].isspace():
            pos += 1
        if pos == n:
            return
        c = text[pos]
        if c in "{}" and (pos + 1 == n or text[pos + 1].isspace()):
            pos += 1
            yield c, c
        elif c == "=":
            pos += 1
            yield "=", "="
        elif c == "'":
            out = []
            pos += 1
            while True:
                if pos == n:
                    raise RgsError("unterminated quote")
                if text[pos] == "'":
                    if text.startswith("''", pos):
                        out.append("'")
                        pos += 2
                        continue
                    pos += 1
                    break
                out.append(text[pos])
                pos += 1
            yield "text", "".join(out)
        else:
            start = pos
            while pos < n and not text[pos].isspace() and text[pos] not in "='":
                pos += 1
            yield "word", text[start:pos]


def literal(text):
    # The installer reads registry keys, names and values as formatted text: [ and ] would open a
    # property reference, so they are written as [\[] and [\]].
    return re.sub(r"[\[\]]", lambda m: "[\\%s]" % m.group(0), text)


def literal_value(text):
    # A value starting with # would be read as a number: ## is a literal one.
    text = literal(text)
    return "#" + text if text.startswith("#") else text


def rgs_values(text, module):
    """The (key, name, type, value) rows a registry script writes under HKCR; %MODULE% becomes
    module, a reference the installer resolves."""
    tokens = list(rgs_tokens(text))
    pos = 0

    def take(kind=None):
        nonlocal pos
        if pos == len(tokens):
            raise RgsError("unexpected end")
        tok = tokens[pos]
        if kind and tok[0] != kind:
            raise RgsError("expected %s, found %r" % (kind, tok[1]))
        pos += 1
        return tok

    def value():
        kind = take("word")[1].lower()
        text = take()[1]
        if kind == "s":
            return "string", literal_value(text).replace("%MODULE%", module)
        if kind == "d":
            return "integer", str(int(text, 0))
        raise RgsError("unknown value type %r" % kind)

    rows = []

    def block(path):
        while True:
            tok = take()
            if tok[0] == "}":
                return
            if tok[0] == "word" and tok[1].lower() == "val":
                name = literal(take()[1])
                take("=")
                rows.append((path, name) + value())
                continue
            delete = False
            while tok[0] == "word" and tok[1].lower() in ("noremove", "forceremove", "delete"):
                delete = delete or tok[1].lower() == "delete"
                tok = take()
            key = path + "\\" + literal(tok[1]) if path else literal(tok[1])
            if pos < len(tokens) and tokens[pos][0] == "=":
                take("=")
                rows.append((key, None) + value())
            if pos < len(tokens) and tokens[pos][0] == "{":
                take("{")
                block(key)
            if delete:
                rows[:] = [r for r in rows if r[0] != key and not r[0].startswith(key + "\\")]

    while pos < len(tokens):
        root = take("word")[1].upper()
        if root not in ("HKCR", "HKEY_CLASSES_ROOT"):
            raise RgsError("only HKCR scripts, not %r" % root)
        take("{")
        block("")
    return rows


# ---- type libraries ----

TKIND_INTERFACE, TKIND_DISPATCH = 3, 4
TYPEFLAG_FDUAL, TYPEFLAG_FOLEAUTOMATION = 0x40, 0x100
PS_OA_INTERFACE = "{00020424-0000-0000-C000-000000000046}"  # dual and oleautomation interfaces
PS_DISPATCH = "{00020420-0000-0000-C000-000000000046}"  # pure dispinterfaces


def guid_text(data, offset):
    return "{%s}" % str(uuid.UUID(bytes_le=data[offset:offset + 16])).upper()


def read_typelib(path):
    """The library's identity and the interfaces registering it describes, from its MSFT file."""
    data = open(path, "rb").read()
    header = struct.unpack_from("<21i", data, 0)
    if header[0] != 0x5446534D:
        raise ValueError("%s: not an MSFT type library" % path)
    posguid, lcid, varflags, version, flags, count, helpstring = (
        header[2], header[3], header[5], header[6], header[7], header[8], header[9])
    offset = 0x54 + (4 if varflags & 0x100 else 0)
    offset += 4 * count  # the type infos' offsets
    segments = [struct.unpack_from("<2i", data, offset + 16 * i) for i in range(15)]
    typeinfos, guids, names, strings = segments[0][0], segments[5][0], segments[7][0], segments[8][0]

    def name(at):
        length = struct.unpack_from("<i", data, names + at + 8)[0] & 0xFF
        return data[names + at + 12:names + at + 12 + length].decode("latin-1")

    def string(at):
        if at < 0:
            return ""
        length = struct.unpack_from("<H", data, strings + at)[0]
        return data[strings + at + 2:strings + at + 2 + length].decode("latin-1")

    interfaces = []
    for i in range(count):
        base = typeinfos + 0x64 * i
        kind = struct.unpack_from("<i", data, base)[0] & 0xF
        iguid, iflags, iname = struct.unpack_from("<3i", data, base + 0x2C)
        # The interfaces the platform's registration writes keys for, with their marshaller.
        if kind == TKIND_DISPATCH:
            stub = PS_OA_INTERFACE if iflags & TYPEFLAG_FDUAL else PS_DISPATCH
        elif kind == TKIND_INTERFACE and iflags & TYPEFLAG_FOLEAUTOMATION:
            stub = PS_OA_INTERFACE
        else:
            continue
        interfaces.append((guid_text(data, guids + iguid), name(iname), stub))
    return {
        "libid": guid_text(data, guids + posguid),
        "version": "%x.%x" % (version & 0xFFFF, version >> 16 & 0xFFFF),
        "lcid": "%x" % lcid,
        "flags": str(flags & 0xFFFF),
        "helpstring": string(helpstring),
        "interfaces": interfaces,
    }


def typelib_values(lib, platform, file_ref, helpdir):
    """The library's rows, and those of the interfaces it describes."""
    key = "TypeLib\\%s\\%s" % (lib["libid"], lib["version"])
    rows = [
        (key, None, "string", literal_value(lib["helpstring"])),
        (key + "\\FLAGS", None, "string", lib["flags"]),
        (key + "\\HELPDIR", None, "string", helpdir),
        ("%s\\%s\\%s" % (key, lib["lcid"], platform), None, "string", file_ref),
    ]
    interfaces = []
    for iid, name, stub in lib["interfaces"]:
        ikey = "Interface\\" + iid
        interfaces += [
            (ikey, None, "string", literal_value(name)),
            (ikey + "\\ProxyStubClsid", None, "string", stub),
            (ikey + "\\ProxyStubClsid32", None, "string", stub),
            (ikey + "\\TypeLib", None, "string", lib["libid"]),
            (ikey + "\\TypeLib", "Version", "string", lib["version"]),
        ]
    return rows, interfaces


# ---- the package ----

MIGRATE_FEATURES, VERSION_MAX_INCLUSIVE = 0x1, 0x200  # Upgrade table attributes
PATH_LEVEL = 1000  # the PATH feature's level: above INSTALLLEVEL, so not installed by default


def ident(text, prefix):
    # Identifiers are at most 72 characters of [A-Za-z0-9_.]; a hash keeps long paths apart.
    clean = re.sub(r"[^A-Za-z0-9_.]", "_", text)
    if len(clean) > 60 or clean != text:
        clean = clean[:40] + "_" + hashlib.sha1(text.encode()).hexdigest()[:12]
    return prefix + clean


def registry_value(pad, row, key_path=False):
    key, name, kind, value = row
    name_attr = " Name=%s" % quoteattr(name) if name else ""
    return '%s<RegistryValue Root="HKCR" Key=%s%s Type="%s" Value=%s%s/>' % (
        pad, quoteattr(key), name_attr, kind, quoteattr(value), ' KeyPath="yes"' if key_path else "")


def shared(row):
    # Keys both bitnesses' registrations write to the same place: ProgIDs, and a type library's
    # version key with its FLAGS and HELPDIR. The class and interface keys have a view per
    # bitness, and the platform entry under the version key is each platform's own.
    parts = row[0].split("\\")
    head = parts[0].upper()
    if head == "TYPELIB":
        return len(parts) <= 4
    return head not in ("CLSID", "INTERFACE")


def wxs(args, files, registry, registry32, shared_rows):
    win64 = args.lane == "win64"
    win64_attr = ' Win64="yes"' if win64 else ""
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
           '  <Product Id="*" Name=%s Version=%s Manufacturer=%s Language="1033" UpgradeCode=%s>' % (
               quoteattr(args.name), quoteattr(args.version), quoteattr(args.manufacturer),
               quoteattr(args.upgrade_code)),
           '    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" Description=%s/>'
           % quoteattr("%s %s (%s)" % (args.name, args.version, args.lane)),
           '    <Media Id="1" Cabinet="files.cab" EmbedCab="yes"/>',
           '    <MajorUpgrade DowngradeErrorMessage="A newer version of %s is already installed."/>' % args.name,
           '    <Property Id="ARPNOMODIFY" Value="1"/>',
           '    <Directory Id="TARGETDIR" Name="SourceDir">',
           '      <Directory Id="%s">' % ("ProgramFiles64Folder" if win64 else "ProgramFilesFolder"),
           '        <Directory Id="INSTALLDIR" Name=%s>' % quoteattr(args.name)]
    components = []

    # The folder tree, each file its own component (its key path), the COM rows with its module.
    tree = {}
    for rel in files:
        node = tree
        for part in rel.split("/")[:-1]:
            node = node.setdefault(part, {})
        node.setdefault(None, []).append(rel)

    def emit(node, path, depth):
        pad = "  " * depth
        for rel in sorted(node.get(None, [])):
            cid = ident(rel, "c_")
            components.append(cid)
            out.append('%s<Component Id="%s" Guid="*"%s>' % (pad, cid, win64_attr))
            out.append('%s  <File Id="%s" Source=%s KeyPath="yes"/>' % (pad, ident(rel, "f_"), quoteattr(rel)))
            out.extend(registry_value(pad + "  ", row) for row in registry.get(rel, []))
            out.append("%s</Component>" % pad)
        for sub in sorted(k for k in node if k is not None):
            sub_path = path + "/" + sub if path else sub
            dir_id = "BINDIR" if sub_path == "bin" else ident(sub_path, "d_")
            out.append('%s<Directory Id="%s" Name=%s>' % (pad, dir_id, quoteattr(sub)))
            emit(node[sub], sub_path, depth + 1)
            out.append("%s</Directory>" % pad)

    emit(tree, "", 5)
    if shared_rows:
        # One component of the same identifier in both packages, which the installer counts:
        # removing one bitness leaves these values while the other is installed. Each package
        # writes it through its own view, which for these keys is the shared one.
        components.append("SharedRegistration")
        guid = uuid.uuid5(uuid.NAMESPACE_URL, "zelio:%s:shared-registration" % args.name)
        out.append('          <Component Id="SharedRegistration" Guid="{%s}"%s>' % (str(guid).upper(), win64_attr))
        out += [registry_value("            ", row, i == 0) for i, row in enumerate(shared_rows)]
        out.append("          </Component>")
    if registry32:
        # The 64-bit registration writes the interfaces into the 32-bit view too, so that 32-bit
        # programs marshal them: a component of that view, keyed by its first row.
        components.append("Interfaces32")
        out.append('          <Component Id="Interfaces32" Guid="*">')
        out += [registry_value("            ", row, i == 0) for i, row in enumerate(registry32)]
        out.append("          </Component>")
    # The key path of the optional PATH entry, which msibuild attaches afterwards.
    out += ['          <Component Id="PathEntry" Guid="*"%s>' % win64_attr,
            '            <RegistryValue Root="HKLM" Key=%s Name="bin on PATH" Type="string" Value="[BINDIR]" KeyPath="yes"/>'
            % quoteattr("Software\\" + args.name),
            "          </Component>",
            "        </Directory>", "      </Directory>", "    </Directory>",
            '    <Feature Id="Complete" Level="1" Title=%s>' % quoteattr(args.name)]
    out += ['      <ComponentRef Id="%s"/>' % c for c in components]
    # Installed only when asked for: its level is above the default INSTALLLEVEL (1) unless
    # ADDTOPATH is set.
    out += ["    </Feature>",
            '    <Feature Id="PathEntry" Level="%d" Title="bin on PATH">' % PATH_LEVEL,
            '      <ComponentRef Id="PathEntry"/>',
            "    </Feature>", "  </Product>", "</Wix>", ""]
    return "\n".join(out)


# Run after wixl: what its elements cannot say.
def after_wixl(version, upgrade_code):
    return [
        # The PATH entry: appended to the machine's PATH, that part removed again on uninstall.
        "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL, "
        "`Value` CHAR(255), `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)",
        "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
        "VALUES ('BinOnPath', '=-*PATH', '[~];[BINDIR]', 'PathEntry')",
        "CREATE TABLE `Condition` (`Feature_` CHAR(38) NOT NULL, `Level` SHORT NOT NULL, "
        "`Condition` CHAR(255) PRIMARY KEY `Feature_`, `Level`)",
        "INSERT INTO `Condition` (`Feature_`, `Level`, `Condition`) VALUES ('PathEntry', 1, 'ADDTOPATH')",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)",
        "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)",
        # A rebuild of the same version replaces the installed one too: the detection row of
        # older versions becomes one of versions up to this one inclusive (Attributes is part of
        # the table's key, so the row is written anew).
        "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
        "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
        "VALUES ('%s', '%s', %d, 'WIX_UPGRADE_DETECTED')" % (upgrade_code, version, MIGRATE_FEATURES | VERSION_MAX_INCLUSIVE),
    ]


def main():
    p = argparse.ArgumentParser()
    for a in ("stage", "out", "lane", "version", "upgrade-code", "name", "manufacturer"):
        p.add_argument("--" + a, required=True)
    p.add_argument("--rgs", action="append", default=[])
    p.add_argument("--typelib", action="append", default=[])
    p.add_argument("--exclude", action="append", default=[])
    p.add_argument("--wixl", default="wixl")
    p.add_argument("--msibuild", default="msibuild")
    args = p.parse_args()
    if args.lane not in ("win32", "win64"):
        sys.exit("zel_msi: unknown lane %s" % args.lane)

    files = []
    for root, _, names in os.walk(args.stage):
        for n in names:
            rel = os.path.relpath(os.path.join(root, n), args.stage).replace(os.sep, "/")
            if not any(fnmatch.fnmatch(rel, g) for g in args.exclude):
                files.append(rel)
    by_name = {os.path.basename(f): f for f in files if f.startswith("bin/")}

    def module_file(spec):
        module, _, path = spec.partition("=")
        name, _, resource = module.partition("/")  # resource N of the module, 1 left out
        if name not in by_name:
            sys.exit("zel_msi: no module %s in %s" % (name, args.stage))
        ref = "[#%s]" % ident(by_name[name], "f_") + ("\\" + resource if resource else "")
        return by_name[name], ref, path

    registry = {}
    try:
        for spec in args.rgs:
            rel, ref, path = module_file(spec)
            registry.setdefault(rel, []).extend(rgs_values(open(path).read(), ref))
    except RgsError as e:
        sys.exit("zel_msi: %s: %s" % (spec, e))
    registry32 = []
    for spec in args.typelib:
        rel, ref, path = module_file(spec)
        library, interfaces = typelib_values(read_typelib(path), args.lane, ref, "[BINDIR]")
        registry.setdefault(rel, []).extend(library + interfaces)
        if args.lane == "win64":
            registry32 += interfaces

    shared_rows = [row for rows in registry.values() for row in rows if shared(row)]
    registry = {rel: [row for row in rows if not shared(row)] for rel, rows in registry.items()}

    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "package.wxs")
        with open(source, "w") as f:
            f.write(wxs(args, files, registry, registry32, shared_rows))
        out = os.path.abspath(args.out)
        # Source paths are relative to the staging folder: wixl takes no absolute ones.
        subprocess.run([args.wixl, "-a", "x64" if args.lane == "win64" else "x86", "-o", out, source],
                       cwd=args.stage, check=True)
        for query in after_wixl(args.version, args.upgrade_code.upper()):
            subprocess.run([args.msibuild, out, "-q", query], check=True)


if __name__ == "__main__":
    main()
