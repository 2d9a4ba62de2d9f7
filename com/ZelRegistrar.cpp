#include "com/ZelRegistrar.h"

#include "platform/ZelHolders.h"

#include <vector>

namespace zel {
namespace {

// ---- the script as a tree ----

struct ScriptValue {
    DWORD type = REG_NONE;  // REG_NONE: no value given
    OleString text;         // REG_SZ
    DWORD number = 0;       // REG_DWORD
};

// One entry of the script, either a key or a named value of the key around it; a named value has
// no children.
struct ScriptKey {
    OleString name;
    bool isNamedValue = false;  // `val name = ...`
    // Unregistering still works through the children but leaves the key itself.
    bool noRemove = false;
    // The whole tree is deleted before registering and, unless noRemove is set too, when
    // unregistering.
    bool forceRemove = false;
    // Acts when registering; unregistering skips it.
    bool deleteOnly = false;  // `Delete name`
    ScriptValue value;
    std::vector<ScriptKey> children;
};

// ---- reading ----

enum class Token { End, Word, Quoted, Open, Close, Equals, Bad };

bool IsBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Ignores the case of ASCII letters and needs equal length: "VAL" matches "val", while "value"
// stops with i at 3 against a size of 5 and does not.
bool SameWord(const OleString& word, const char* keyword) noexcept {
    std::size_t i = 0;
    for (; keyword[i]; ++i) {
        if (i >= word.size()) return false;
        OLECHAR c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<OLECHAR>(c - 'A' + 'a');
        char k = keyword[i];
        if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
        if (c != static_cast<OLECHAR>(k)) return false;
    }
    return i == word.size();
}

// A recursive-descent parser with one token of lookahead. word_ holds the text of the latest word
// or quoted token and is overwritten by the next, so the methods copy or test it before reading
// on.
class Reader {
  public:
    // Keeps views of the script and the replacements, which must outlive the reader.
    Reader(std::string_view text, const Replacement* reps, std::size_t repCount) noexcept
        : text_(text), reps_(reps), repCount_(repCount) {}

    // Reads the whole script; false when it is malformed.
    bool Script(std::vector<ScriptKey>* roots) {
        for (;;) {
            Token t = Next();
            if (t == Token::End) return true;
            // The classes root is the one root accepted, because the run applies the tree there;
            // its name is not stored.
            if (t != Token::Word ||
                !(SameWord(word_, "HKCR") || SameWord(word_, "HKEY_CLASSES_ROOT")))
                return false;
            if (Next() != Token::Open) return false;
            ScriptKey root;
            root.noRemove = true;
            if (!Block(&root.children)) return false;
            roots->push_back(std::move(root));
        }
    }

  private:
    // The items of a block up to its closing brace (already past the opening one).
    bool Block(std::vector<ScriptKey>* items) {
        Token t = Next();
        while (t != Token::Close) {
            ScriptKey key;
            // t goes in by value and comes back as the token behind the item. At the end of the
            // text Item finds no name and fails, so a missing closing brace makes the script
            // malformed.
            if (!Item(t, &key, &t)) return false;
            items->push_back(std::move(key));
        }
        return true;
    }

    // One item starting at token t; *after is the first token behind it.
    bool Item(Token t, ScriptKey* key, Token* after) {
        // Keywords count when unquoted; 'val' in quotes is an ordinary key name.
        if (t == Token::Word && SameWord(word_, "val")) {
            key->isNamedValue = true;
            t = Next();
            if (!IsName(t)) return false;
            key->name = word_;
            // A named value must have a value, and no block can follow it.
            if (Next() != Token::Equals || !Value(&key->value)) return false;
            *after = Next();
            return true;
        }
        // Modifiers may come in any order. The first other token ends the loop and has to be the
        // name, so a key named like a modifier must be quoted.
        while (t == Token::Word) {
            if (SameWord(word_, "NoRemove")) {
                key->noRemove = true;
            } else if (SameWord(word_, "ForceRemove")) {
                key->forceRemove = true;
            } else if (SameWord(word_, "Delete")) {
                key->deleteOnly = true;
            } else {
                break;
            }
            t = Next();
        }
        if (!IsName(t)) return false;
        if (key->deleteOnly && (key->noRemove || key->forceRemove)) return false;
        key->name = word_;
        t = Next();
        // Value and block are both optional but come in this order: name = s 'text' { ... }.
        if (t == Token::Equals) {
            if (!Value(&key->value)) return false;
            t = Next();
        }
        if (t == Token::Open) {
            if (!Block(&key->children)) return false;
            t = Next();
        }
        *after = t;
        return true;
    }

    // s 'text' or d number.
    bool Value(ScriptValue* value) {
        if (Next() != Token::Word) return false;
        // Kept now because reading the value replaces word_.
        const bool isString = SameWord(word_, "s");
        if (!isString && !SameWord(word_, "d")) return false;
        // Numbers may be quoted as well: d '10' and d 10 are the same.
        if (!IsName(Next())) return false;
        if (isString) {
            value->type = REG_SZ;
            value->text = word_;
            return true;
        }
        value->type = REG_DWORD;
        return Number(word_, &value->number);
    }

    static bool IsName(Token t) noexcept { return t == Token::Word || t == Token::Quoted; }

    // Decimal, or hexadecimal after 0x; 32 bits.
    static bool Number(const OleString& text, DWORD* out) noexcept {
        std::size_t i = 0;
        unsigned base = 10;
        // A bare "0x" is too short for this test, stays decimal and fails at the x.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            i = 2;
        }
        // Catches empty text, such as d ''.
        if (i == text.size()) return false;
        unsigned long long n = 0;
        for (; i < text.size(); ++i) {
            const OLECHAR c = text[i];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            if (digit >= base) return false;
            // n is at most 0xFFFFFFFF before this step, so the 64-bit product cannot overflow
            // before the range check. For 0x1F, n goes from 1 to 1 * 16 + 15 = 31.
            n = n * base + digit;
            if (n > 0xFFFFFFFFull) return false;
        }
        *out = static_cast<DWORD>(n);
        return true;
    }

    // Reads one token and leaves pos_ behind it. Braces, the equals sign and quotes are tried in
    // turn, and what remains is a plain word.
    Token Next() {
        while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
        if (pos_ == text_.size()) return Token::End;
        const char c = text_[pos_];
        // A brace marks a block when a blank or the end follows it. This lets an identifier in
        // braces such as {1234} be read as a word without quotes.
        const bool alone = pos_ + 1 == text_.size() || IsBlank(text_[pos_ + 1]);
        if ((c == '{' || c == '}') && alone) {
            ++pos_;
            return c == '{' ? Token::Open : Token::Close;
        }
        // Needs no blanks around it: name=s 'x' splits into the same tokens as name = s 'x'.
        if (c == '=') {
            ++pos_;
            return Token::Equals;
        }
        word_.clear();
        if (c == '\'') {
            ++pos_;
            for (;;) {
                if (pos_ == text_.size()) return Token::Bad;
                if (text_[pos_] == '\'') {
                    // A doubled quote stands for one quote in the text: 'it''s' gives it's.
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                        word_.push_back('\'');
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    return Token::Quoted;
                }
                if (!Char()) return Token::Bad;
            }
        }
        // Braces do not end a word, so the closing one of {1234} stays part of it. The first
        // character is neither blank, equals sign nor quote here, so each call moves forward.
        while (pos_ < text_.size() && !IsBlank(text_[pos_]) && text_[pos_] != '=' &&
               text_[pos_] != '\'')
            if (!Char()) return Token::Bad;
        return Token::Word;
    }

    // Appends the character at pos_, or the replacement that starts there.
    bool Char() {
        const char c = text_[pos_];
        // Characters are widened one for one, which holds for ASCII alone; other bytes make the
        // script malformed.
        if (static_cast<unsigned char>(c) > 0x7F) return false;
        if (c != '%') {
            word_.push_back(static_cast<OLECHAR>(c));
            ++pos_;
            return true;
        }
        const std::size_t end = text_.find('%', pos_ + 1);
        if (end == std::string_view::npos) return false;
        const std::string_view name = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        // Two percent signs in a row stand for one.
        if (name.empty()) {
            word_.push_back('%');
            return true;
        }
        for (std::size_t i = 0; i < repCount_; ++i) {
            const OLECHAR* n = reps_[i].name;
            std::size_t k = 0;
            while (k < name.size() && n[k] && n[k] == static_cast<OLECHAR>(name[k])) ++k;
            // Both names must end together, and case counts. For %MOD% against a replacement named
            // MODULE, k stops at 3 while n[3] is U, so it is no match.
            if (k == name.size() && !n[k]) {
                // Added as it is: blanks, quotes and percent signs in the value are not read as
                // script syntax, so a path with spaces stays one word.
                word_ += reps_[i].value;
                return true;
            }
        }
        // An unknown name fails the whole script, so no entry is written with a gap in it.
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    OleString word_;
    const Replacement* reps_;
    std::size_t repCount_;
};

// ---- running ----

HRESULT FromStatus(LSTATUS status) noexcept {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// A null name sets the key's default value.
LSTATUS SetValue(HKEY key, const OLECHAR* name, const ScriptValue& value) noexcept {
    if (value.type == REG_DWORD)
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number),
                              sizeof(value.number));
    // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8 bytes on
    // Windows.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                          static_cast<DWORD>((value.text.size() + 1) * sizeof(OLECHAR)));
}

// A key or value that is not there counts as removed.
LSTATUS Removed(LSTATUS status) noexcept {
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Declared ahead because the single-key and list functions call each other to go down the tree.
HRESULT RegisterKeys(HKEY parent, const std::vector<ScriptKey>& keys) noexcept;
HRESULT UnregisterKeys(HKEY parent, const std::vector<ScriptKey>& keys) noexcept;

HRESULT RegisterKey(HKEY parent, const ScriptKey& key) noexcept {
    if (key.isNamedValue) return FromStatus(SetValue(parent, key.name.c_str(), key.value));
    // ForceRemove clears the old tree and then builds it anew, so nothing stale survives; Delete
    // stops after the clearing.
    if (key.deleteOnly || key.forceRemove) {
        const HRESULT hr = FromStatus(Removed(RegDeleteTreeW(parent, key.name.c_str())));
        if (key.deleteOnly || FAILED(hr)) return hr;
    }
    RegKey k;
    // Opens the key when it exists already, so without ForceRemove other values and subkeys in it
    // are kept.
    LSTATUS status = k.Create(parent, key.name.c_str());
    if (status == ERROR_SUCCESS && key.value.type != REG_NONE)
        status = SetValue(k.get(), nullptr, key.value);
    if (status != ERROR_SUCCESS) return FromStatus(status);
    return RegisterKeys(k.get(), key.children);
}

// A failed query counts as having subkeys, so in doubt the key is kept. Key names have at most 255
// characters, which fit the buffer with their terminator. Values are not looked at.
bool HasSubkeys(HKEY key) noexcept {
    OLECHAR name[256];
    DWORD length = 256;
    return RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
           ERROR_NO_MORE_ITEMS;
}

HRESULT UnregisterKey(HKEY parent, const ScriptKey& key) noexcept {
    if (key.deleteOnly) return S_OK;
    if (key.isNamedValue) return FromStatus(Removed(RegDeleteValueW(parent, key.name.c_str())));
    // With noRemove set as well, the key takes the path below: its listed children go and it
    // stays.
    if (key.forceRemove && !key.noRemove)
        return FromStatus(Removed(RegDeleteTreeW(parent, key.name.c_str())));
    RegKey k;
    const LSTATUS status =
        RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_READ | KEY_WRITE | DELETE, k.put());
    // If the key is missing, so is everything the script lists below it.
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return FromStatus(status);
    // Children go first, since RegDeleteKeyW refuses a key that still has subkeys.
    const HRESULT hr = UnregisterKeys(k.get(), key.children);
    if (FAILED(hr) || key.noRemove) return hr;
    // Subkeys left now were not removed by the script, so the key stays for their sake and that
    // counts as success.
    const bool keep = HasSubkeys(k.get());
    // Closed before the deletion, because a deleted key lingers until its last handle is closed.
    k.reset();
    return keep ? S_OK : FromStatus(Removed(RegDeleteKeyW(parent, key.name.c_str())));
}

HRESULT RegisterKeys(HKEY parent, const std::vector<ScriptKey>& keys) noexcept {
    for (const ScriptKey& key : keys) {
        const HRESULT hr = RegisterKey(parent, key);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Takes the entries in script order, as registering does, and stops at the first failure.
HRESULT UnregisterKeys(HKEY parent, const std::vector<ScriptKey>& keys) noexcept {
    for (const ScriptKey& key : keys) {
        const HRESULT hr = UnregisterKey(parent, key);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

// Opens an existing key or creates one that survives a restart; the handle lands in this object
// through put().
LSTATUS RegKey::Create(HKEY parent, const OLECHAR* name) noexcept {
    return RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                           nullptr, put(), nullptr);
}

// Needs an open key and a text that is not null; the size passed on counts the terminator.
LSTATUS RegKey::SetString(const OLECHAR* name, const OLECHAR* text) noexcept {
    std::size_t n = 0;
    while (text[n]) ++n;
    return RegSetValueExW(h_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>((n + 1) * sizeof(OLECHAR)));
}

#ifdef _WIN32

PerUserClasses::PerUserClasses() noexcept {
    LSTATUS status = classes_.Create(HKEY_CURRENT_USER, OLESTR("Software\\Classes"));
    // The redirection holds for the whole process, so other threads using HKEY_CLASSES_ROOT see
    // the user's key too.
    if (status == ERROR_SUCCESS) status = RegOverridePredefKey(HKEY_CLASSES_ROOT, classes_.get());
    status_ = FromStatus(status);
}

PerUserClasses::~PerUserClasses() {
    // Null restores the normal mapping, and is passed just when the constructor's override took
    // hold. classes_ closes after this body, so the mapping never outlasts its key.
    if (SUCCEEDED(status_)) RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
}

namespace {

// Whether HKCR\TypeLib\{libid}\major.minor\lcid\platform, the entry of this library's
// platform, exists. The platform's own removal fails for a library that was never registered and
// may succeed while the entry stays, so the entry itself decides.
bool TypeLibRegistered(const TLIBATTR& attr) noexcept {
    OLECHAR libid[40];
    if (!StringFromGUID2(attr.guid, libid, 40)) return false;
    OLECHAR name[128];
    wsprintfW(name, OLESTR("TypeLib\\%s\\%x.%x\\%lx\\%s"), libid, attr.wMajorVerNum,
              attr.wMinorVerNum, attr.lcid,
              attr.syskind == SYS_WIN64 ? OLESTR("win64") : OLESTR("win32"));
    RegKey key;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, name, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

}  // namespace

HRESULT UnregisterModuleTypeLib(const OLECHAR* path) noexcept {
    return Guard([&]() -> HRESULT {
        OleString file(path);
        ComPtr<ITypeLib> typeLib;
        if (FAILED(LoadTypeLibEx(file.data(), REGKIND_NONE, typeLib.put()))) return S_OK;
        TLIBATTR* attr = nullptr;
        HRESULT hr = typeLib->GetLibAttr(&attr);
        if (FAILED(hr)) return hr;
        if (TypeLibRegistered(*attr)) {
            hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                   attr->syskind);
            // A success that left the entry in place is no removal either.
            if (SUCCEEDED(hr) && TypeLibRegistered(*attr)) hr = TYPE_E_REGISTRYACCESS;
        }
        typeLib->ReleaseTLibAttr(attr);
        return hr;
    });
}

#endif

HRESULT RunRegistryScript(std::string_view script, RegistryMode mode,
                          const Replacement* replacements, std::size_t replacementCount) noexcept {
    return Guard([&]() -> HRESULT {
        std::vector<ScriptKey> roots;
        // A malformed script ends here with E_FAIL, before the registry is touched.
        if (!Reader(script, replacements, replacementCount).Script(&roots)) return E_FAIL;
        for (const ScriptKey& root : roots) {
            const HRESULT hr = mode == RegistryMode::Register
                                   ? RegisterKeys(HKEY_CLASSES_ROOT, root.children)
                                   : UnregisterKeys(HKEY_CLASSES_ROOT, root.children);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    });
}

}  // namespace zel
