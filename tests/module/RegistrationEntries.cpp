/*
 * Produces two texts about the same classes, one composed from names and identifiers and one
 * dumped from the registry, so that a test can compare them as strings. Both walk kClasses in the
 * same order and visit the same three keys for each class, so a change to one walk needs the same
 * change in the other.
 */
#include "tests/module/RegistrationEntries.h"

#include "service/types/ZelIOSystem.h"
#include "tests/module/RegistryView.h"

namespace zeltest {
namespace {

struct RegisteredClass {
    const char* name;
    const CLSID* clsid;
};
const RegisteredClass kClasses[] = {{"ZelIOSystem", &CLSID_ZelIOSystem},
                                    {"ZelIOSystem2", &CLSID_ZelIOSystem2}};

}  // namespace

// The braced form has 38 characters. StringFromGUID2 counts the terminator as well and returns 39,
// hence the minus one; 0 means failure and gives an empty string.
std::string Braced(const GUID& guid) {
    OLECHAR text[40];
    const int n = StringFromGUID2(guid, text, 40);
    return n > 0 ? Utf8(text, static_cast<std::size_t>(n - 1)) : std::string();
}

std::string TypeLibKey() {
    return "TypeLib\\" + Braced(LIBID_ZELIOSYSTEMLib);
}

// The lines must follow DumpTree's layout and its sorting of subkeys, so InprocServer32, ProgID,
// TypeLib and VersionIndependentProgID stand in that order.
std::string ExpectedClassEntries(const std::string& modulePath) {
    std::string out;
    for (const RegisteredClass& c : kClasses) {
        const std::string title = std::string(c.name) + " Class";
        const std::string clsid = Braced(*c.clsid);
        const std::string progId = std::string("ZelIOSystem.") + c.name;
        const std::string versioned = progId + ".1";
        const std::string key = "CLSID\\" + clsid;
        out += progId + " = " + title + "\n";
        out += progId + "\\CLSID = " + clsid + "\n";
        out += progId + "\\CurVer = " + versioned + "\n";
        out += versioned + " = " + title + "\n";
        out += versioned + "\\CLSID = " + clsid + "\n";
        out += key + " = " + title + "\n";
        out += key + "\\InprocServer32 = " + modulePath + "\n";
        out += key + "\\ProgID = " + versioned + "\n";
        out += key + "\\TypeLib = " + Braced(LIBID_ZELIOSYSTEMLib) + "\n";
        out += key + "\\VersionIndependentProgID = " + progId + "\n";
    }
    return out;
}

std::string RegisteredClassEntries() {
    std::string out;
    for (const RegisteredClass& c : kClasses) {
        const std::string progId = std::string("ZelIOSystem.") + c.name;
        out += DumpTree(progId);
        // The versioned key is a sibling of the plain one, not a subkey, so the dump above does
        // not include it.
        out += DumpTree(progId + ".1");
        out += DumpTree("CLSID\\" + Braced(*c.clsid));
    }
    return out;
}

}  // namespace zeltest
