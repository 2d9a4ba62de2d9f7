#!/usr/bin/env python3
"""The MSI generator's reading of registry scripts and type libraries, on small fixtures: the rows
each script form gives, the installer's formatted-text escapes, and malformed scripts refused.
  test_zel_msi.py SOURCE_DIR [TYPELIB...]"""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(sys.argv[1], "packaging"))
import zel_msi  # noqa: E402

TYPELIBS = sys.argv[2:]
del sys.argv[1:]


class RegistryScripts(unittest.TestCase):
    CASES = [
        # (what, script, rows)
        ("a key with a value and a named value",
         "HKCR { A = s 'x' { val N = s 'y' } }",
         [("A", None, "string", "x"), ("A", "N", "string", "y")]),
        ("nested keys under NoRemove and ForceRemove",
         "HKCR { NoRemove CLSID { ForceRemove {G} = s 'c' { InprocServer32 = s '%MODULE%' } } }",
         [("CLSID\\{G}", None, "string", "c"), ("CLSID\\{G}\\InprocServer32", None, "string", "[#m]")]),
        ("a key without a value writes nothing of its own",
         "HKCR { K { L = s 'v' } }",
         [("K\\L", None, "string", "v")]),
        ("numbers, decimal and hexadecimal",
         "HKCR { K { val D = d '10' val H = d '0x1F' } }",
         [("K", "D", "integer", "10"), ("K", "H", "integer", "31")]),
        ("a doubled quote is one quote",
         "HKCR { K = s 'it''s' }",
         [("K", None, "string", "it's")]),
        ("Delete removes the key and what was written under it",
         "HKCR { K = s 'v' { L = s 'w' } Delete K }",
         []),
        ("brackets and a leading # stay literal text",
         "HKCR { '[K]' = s '#1 [x]' }",
         [("[\\[]K[\\]]", None, "string", "##1 [\\[]x[\\]]")]),
        ("two roots",
         "HKCR { A = s '1' } HKEY_CLASSES_ROOT { B = s '2' }",
         [("A", None, "string", "1"), ("B", None, "string", "2")]),
    ]

    def test_rows(self):
        for what, script, rows in self.CASES:
            with self.subTest(what):
                self.assertEqual(zel_msi.rgs_values(script, "[#m]"), rows)

    def test_malformed_scripts_are_refused(self):
        for script in ["HKLM { A = s 'x' }", "HKCR { A = s 'x'", "HKCR { A = s 'x }", "HKCR { A = q 'x' }"]:
            with self.subTest(script):
                with self.assertRaises(zel_msi.RgsError):
                    zel_msi.rgs_values(script, "[#m]")


@unittest.skipUnless(TYPELIBS, "no type library built on this lane")
class TypeLibraries(unittest.TestCase):
    def test_identity_and_automation_interfaces(self):
        libs = {os.path.basename(p): zel_msi.read_typelib(p) for p in TYPELIBS}
        custom, automation = libs["ZelIOSystem.tlb"], libs["ZelIOSystemExt.tlb"]
        self.assertEqual(custom["libid"], "{DFC67B57-C479-4945-B411-48FBE15C85ED}")
        self.assertEqual((custom["version"], custom["lcid"]), ("1.0", "409"))
        self.assertEqual(custom["helpstring"], "ZelIOSystem 1.0 Type Library")
        self.assertEqual(custom["interfaces"], [], "the custom interfaces are not automation ones")
        self.assertEqual(automation["libid"], "{72F675AB-BE80-48F0-8E3E-822F79D14C20}")
        stubs = {name: stub for _, name, stub in automation["interfaces"]}
        self.assertEqual(stubs["IZelAutoSystem"], zel_msi.PS_OA_INTERFACE)  # dual
        self.assertEqual(stubs["_IZelAutoEvents"], zel_msi.PS_DISPATCH)  # a dispinterface


if __name__ == "__main__":
    unittest.main()
