/*
 * Copies a fixed set of registry keys into memory on construction and writes them back on
 * destruction. The constructor hands each key to Keep, which records its contents as a Tree, or no
 * tree when it could not be opened. The destructor removes the ProgIDs that have no record, then
 * replaces each recorded key. Both halves walk the same Places() and share only kept_, so the
 * destructor relies on the constructor having recorded every ProgID it found.
 */
#include "tests/support/RegistrationsKept.h"

#include "automation/ZelAutomation.h"
#include "connection/ZelConnection.h"
#include "service/types/ZelIOSystem.h"
#include "tests/platform/RegistryKeys.h"

namespace zeltest {
namespace {

using Text = std::wstring;
using Tree = RegistrationsKept::Tree;
using Value = RegistrationsKept::Value;

// The modules' own names: every ProgID of theirs begins with one of these.
const wchar_t* const kProgIdPrefixes[] = {L"ZelIOSystem.", L"ZelConnection."};
const GUID* const kClasses[] = {&CLSID_ZelIOSystem, &CLSID_ZelIOSystem2,
                                &CLSID_ZelIOSystemAutomation, &CLSID_ZelConnectionFactory};
const GUID* const kTypeLibs[] = {&LIBID_ZELIOSYSTEMLib, &LIBID_ZelIOSystemAutomationLib};

using zel::testing::Key;

// Gathers all names before returning, so callers can delete keys without disturbing the
// enumeration. A key name has at most 255 characters, which fits the buffer with its terminator.
std::vector<Text> SubkeyNames(HKEY key) {
    std::vector<Text> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // The call overwrites length with the name's own length, so it is set back to the buffer
        // size on each pass.
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return names;
        names.emplace_back(name, length);
    }
}

// Reads the values first, then recurses into the subkeys. A value or subkey that cannot be read is
// left out of the tree.
Tree Capture(HKEY key) {
    Tree tree;
    DWORD count = 0, maxName = 0, maxData = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                     &maxData, nullptr, nullptr);
    for (DWORD i = 0; i < count; ++i) {
        // maxName excludes the terminator: if the longest name is "ThreadingModel" (14
        // characters), the buffer needs 15.
        Text name(maxName + 1, L'\0');
        std::vector<BYTE> data(maxData);
        DWORD nameLength = maxName + 1, type = 0, size = maxData;
        if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size) !=
            ERROR_SUCCESS)
            continue;
        // Both buffers were sized for the largest entry; they are cut to what this value really
        // used.
        name.resize(nameLength);
        data.resize(size);
        tree.values.push_back({std::move(name), type, std::move(data)});
    }
    for (Text& name : SubkeyNames(key)) {
        Key sub;
        if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, sub.put()) == ERROR_SUCCESS)
            tree.keys.emplace_back(std::move(name), Capture(sub.get()));
    }
    return tree;
}

// Only adds or overwrites: entries already under the key stay, which is why the destructor deletes
// it first. Data goes back as raw bytes with its type.
void Write(HKEY parent, const Text& name, const Tree& tree) {
    Key key;
    if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
        return;
    for (const Value& v : tree.values)
        RegSetValueExW(key.get(), v.name.c_str(), 0, v.type, v.data.data(),
                       static_cast<DWORD>(v.data.size()));
    for (const auto& [subName, sub] : tree.keys) Write(key.get(), subName, sub);
}

// StringFromGUID2 counts the terminator: it returns 39 for a braced GUID, so the text has 38
// characters.
Text Braced(const GUID& guid) {
    wchar_t text[40];
    return Text(text, static_cast<std::size_t>(StringFromGUID2(guid, text, 40) - 1));
}

// Case is ignored, as the registry does for key names.
bool IsOurProgId(const Text& name) {
    for (const wchar_t* prefix : kProgIdPrefixes)
        if (CompareStringOrdinal(name.c_str(), static_cast<int>(wcslen(prefix)), prefix, -1,
                                 TRUE) == CSTR_EQUAL)
            return true;
    return false;
}

std::vector<std::pair<HKEY, REGSAM>> Places() {
    return {{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
            {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
            {HKEY_CURRENT_USER, KEY_WOW64_64KEY},
            {HKEY_CURRENT_USER, KEY_WOW64_32KEY}};
}

// An empty parent opens the classes key itself; "CLSID" opens Software\Classes\CLSID. The view
// flag selects the 64- or 32-bit side.
bool Open(HKEY hive, REGSAM view, const Text& parent, REGSAM access, Key* key) {
    Text path = L"Software\\Classes";
    if (!parent.empty()) path += L"\\" + parent;
    return RegOpenKeyExW(hive, path.c_str(), 0, access | view, key->put()) == ERROR_SUCCESS;
}

std::vector<Text> ProgIds(HKEY hive, REGSAM view) {
    std::vector<Text> out;
    Key classes;
    if (!Open(hive, view, L"", KEY_READ, &classes)) return out;
    for (Text& name : SubkeyNames(classes.get()))
        if (IsOurProgId(name)) out.push_back(std::move(name));
    return out;
}

// RegDeleteTreeW removes the key with everything below it. Its result is ignored, because the key
// may well be absent.
void Delete(HKEY hive, REGSAM view, const Text& parent, const Text& name) {
    Key key;
    if (Open(hive, view, parent, KEY_READ | KEY_WRITE | DELETE, &key))
        RegDeleteTreeW(key.get(), name.c_str());
}

}  // namespace

RegistrationsKept::RegistrationsKept() {
    for (const auto& [hive, view] : Places()) {
        // Identifiers are recorded even when absent, so that a key registered later is removed at
        // the end. ProgIDs can only be found by listing those present.
        for (const GUID* clsid : kClasses) Keep(hive, view, L"CLSID", Braced(*clsid));
        for (const GUID* libid : kTypeLibs) Keep(hive, view, L"TypeLib", Braced(*libid));
        for (const Text& progId : ProgIds(hive, view)) Keep(hive, view, L"", progId);
    }
}

RegistrationsKept::~RegistrationsKept() {
    // ProgIDs without a record appeared after construction, so they are deleted and not restored.
    for (const auto& [hive, view] : Places())
        for (const Text& progId : ProgIds(hive, view))
            if (!IsKept(hive, view, progId)) Delete(hive, view, L"", progId);
    for (const Kept& k : kept_) {
        // Deleting first drops values and subkeys added meanwhile; a record without a tree ends
        // here, with its key gone.
        Delete(k.hive, k.view, k.parent, k.name);
        Key parent;
        if (k.tree && Open(k.hive, k.view, k.parent, KEY_WRITE, &parent))
            Write(parent.get(), k.name, *k.tree);
    }
}

void RegistrationsKept::Keep(HKEY hive, REGSAM view, const Text& parent, const Text& name) {
    Kept k{hive, view, parent, name, std::nullopt};
    Key parentKey, key;
    if (Open(hive, view, parent, KEY_READ, &parentKey) &&
        RegOpenKeyExW(parentKey.get(), name.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS)
        k.tree = Capture(key.get());
    kept_.push_back(std::move(k));
}

bool RegistrationsKept::IsKept(HKEY hive, REGSAM view, const Text& progId) const {
    // The empty parent tells a ProgID's record from those under CLSID and TypeLib.
    for (const Kept& k : kept_)
        if (k.hive == hive && k.view == view && k.parent.empty() && k.name == progId) return true;
    return false;
}

}  // namespace zeltest
