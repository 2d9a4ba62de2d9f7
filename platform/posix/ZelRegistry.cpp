// The registry stand-in: HKEY_CLASSES_ROOT kept in a text file.
//
// Every call loads the file, works on the tree and, when it changed something, writes the whole
// file to a temporary beside it and renames it into place. Writers hold an advisory lock on
// "<file>.lock" for the whole cycle, so processes that register modules at the same time do not
// lose each other's entries; readers need no lock because the rename is atomic.
//
// The file, one key per header line and its values below it:
//   [CLSID\{5A3E1C07-2B4D-4F1A-9C11-D27E408B6601}\InprocServer32]
//   @=sz:"/usr/lib/libExample.so"
//   "ThreadingModel"=sz:"Both"
//   "Count"=dword:0000000a
//   "Blob"=hex(3):01,02,03
// Key names escape '%' and control characters as %XX; quoted text escapes '\' and '"' with a
// backslash and control characters as \uXXXX.
#include "platform/ZelPlatform.h"
#include "platform/posix/ZelText.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Implements registry calls over a tree of named keys that is rebuilt from the text file on every
// call. An open handle is just a path plus the access asked for, so it holds no pointer into a
// tree and no lock between calls. A call turns its handle into a path with Resolve, adds the parts
// of the subkey text, and hands Transact a lambda that walks to the key and reads or edits it.
// Because the path is looked up afresh each time, a handle can outlive its key; most calls then
// answer ERROR_KEY_DELETED.
struct ZelRegistryKey {
    std::vector<std::u16string> path;  // from HKEY_CLASSES_ROOT
    // Stored as the caller asked for it when opening or creating; Resolve compares it with what
    // each later call needs.
    REGSAM access;
};

namespace {

using zel::posix::FoldCase;
using zel::posix::FromUtf8;
using zel::posix::ToUtf8;

struct Value {
    std::u16string name;  // empty: the key's default value
    DWORD type;
    // The raw bytes as the caller set them. A terminating NUL is here only if the caller counted
    // it in cbData, and queries return the bytes without adding one.
    std::string data;
};

struct Key {
    std::u16string name;
    std::vector<Value> values;  // in the order they were first set, as Windows keeps them
    std::vector<Key> subkeys;   // sorted without regard to case, as Windows enumerates them
};

// Orders names by folded UTF-16 units, a shorter name before a longer one that starts with it:
// "Ab" against "abc" gives -1, and "AB" against "ab" gives 0. Lookup and sorting of keys both rely
// on it, so changing it would change which names count as equal as well as their order.
int CompareNames(const std::u16string& a, const std::u16string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The pointer leads into the parent's vector, so it holds only until a subkey is added to or
// erased from that same parent.
Key* FindSubkey(Key& k, const std::u16string& name) {
    for (Key& s : k.subkeys)
        if (CompareNames(s.name, name) == 0) return &s;
    return nullptr;
}

// Inserts before the first name that is not smaller, which keeps the subkeys sorted for
// RegEnumKeyExW. It doesn't look for duplicates: callers try FindSubkey first. The reference is
// valid until the parent's subkeys change again; going down from it into its own subkeys is fine.
Key& AddSubkey(Key& k, const std::u16string& name) {
    auto at = k.subkeys.begin();
    while (at != k.subkeys.end() && CompareNames(at->name, name) < 0) ++at;
    return *k.subkeys.insert(at, Key{name, {}, {}});
}

Value* FindValue(Key& k, const std::u16string& name) {
    for (Value& v : k.values)
        if (CompareNames(v.name, name) == 0) return &v;
    return nullptr;
}

// An empty path gives the root itself; null means that some part of the path does not exist.
Key* Walk(Key& root, const std::vector<std::u16string>& path) {
    Key* k = &root;
    for (const std::u16string& name : path)
        if (!(k = FindSubkey(*k, name))) return nullptr;
    return k;
}

// "A\B\\C\" names A, B and C: empty parts are ignored.
std::vector<std::u16string> SplitPath(LPCWSTR text) {
    std::vector<std::u16string> parts;
    std::u16string part;
    for (; text && *text; ++text) {
        if (*text == u'\\') {
            if (!part.empty()) parts.push_back(std::move(part));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next part.
            part.clear();
        } else {
            part += *text;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// A null value name and an empty one both become the empty name, which stands for the default
// value.
std::u16string NameOf(LPCWSTR text) {
    return text ? std::u16string(text) : std::u16string();
}

// ---- the file ----

const char kHex[] = "0123456789abcdef";

void PutHexByte(std::string& out, unsigned char b) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

// Returns -1 for anything but a hex digit; callers test for that before they shift the result into
// a byte.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works on UTF-8 bytes, so "a%b" becomes "a%25b". Line breaks must be escaped because Load reads
// line by line. A backslash needs no escape, since SplitPath never leaves one inside a name.
std::string EscapeKeyName(const std::u16string& name) {
    std::string out;
    for (char c : ToUtf8(name)) {
        // Without the cast, bytes of multi-byte characters would be negative where char is signed
        // and would be taken for control characters.
        if (c == '%' || (unsigned char)c < 0x20) {
            out += '%';
            PutHexByte(out, (unsigned char)c);
        } else {
            out += c;
        }
    }
    return out;
}

std::string Quote(const std::u16string& text) {
    std::u16string escaped;
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') {
            escaped += u'\\';
            escaped += c;
        } else if (c < 0x20) {
            escaped += u"\\u00";
            escaped += char16_t(kHex[c >> 4]);
            escaped += char16_t(kHex[c & 0xF]);
        } else {
            escaped += c;
        }
    }
    return '"' + ToUtf8(escaped) + '"';
}

void WriteValue(std::string& out, const Value& v) {
    out += v.name.empty() ? std::string("@") : Quote(v.name);
    out += '=';
    // The readable forms are used only when they can give back the same bytes. REG_SZ data of odd
    // length, or a REG_DWORD that isn't 4 bytes long, falls through to the hex form, which carries
    // the type number and takes any length.
    if (v.type == REG_SZ && v.data.size() % 2 == 0) {
        std::u16string text(v.data.size() / 2, u'\0');
        std::memcpy(text.data(), v.data.data(), v.data.size());
        out += "sz:" + Quote(text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        DWORD d;
        // Copied in the machine's byte order and printed as a number, so stored bytes 0a 00 00 00
        // on a little-endian machine read dword:0000000a. ReadValue reverses this the same way.
        std::memcpy(&d, v.data.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(d));
        out += buf;
    } else {
        out += "hex(" + std::to_string(v.type) + "):";
        for (size_t i = 0; i < v.data.size(); ++i) {
            if (i) out += ',';
            PutHexByte(out, (unsigned char)v.data[i]);
        }
    }
    out += '\n';
}

// Writes a key, its values and then its subkeys depth first, each header carrying the full path. A
// key without values still gets its header, or it would vanish on the next load. The root gets the
// header "[]" only when it has values of its own.
void WriteKey(std::string& out, const Key& k, const std::string& path, bool isRoot) {
    if (!isRoot || !k.values.empty()) out += '[' + path + "]\n";
    for (const Value& v : k.values) WriteValue(out, v);
    for (const Key& s : k.subkeys) {
        const std::string name = EscapeKeyName(s.name);
        WriteKey(out, s, isRoot ? name : path + '\\' + name, false);
    }
}

// Reads a text written by Quote at p; false when it is malformed.
bool ReadQuoted(const std::string& line, size_t& p, std::u16string& text) {
    if (p >= line.size() || line[p] != '"') return false;
    std::string raw;
    // On success p is left just past the closing quote, so the caller can check what follows.
    // Bytes gather in raw and are converted once at the end, because a UTF-8 character may span
    // several of them.
    for (++p; p < line.size(); ++p) {
        const char c = line[p];
        if (c == '"') {
            ++p;
            text = FromUtf8(raw);
            return true;
        }
        if (c != '\\') {
            raw += c;
            continue;
        }
        if (++p >= line.size()) return false;
        if (line[p] == 'u') {
            if (p + 4 >= line.size()) return false;
            unsigned v = 0;
            for (int i = 1; i <= 4; ++i) {
                const int d = HexDigit(line[p + i]);
                if (d < 0) return false;
                v = v << 4 | unsigned(d);
            }
            if (v >= 0x80) return false;  // only control characters are written so
            raw += char(v);
            p += 4;
        } else {
            // After a backslash, any character other than u stands for itself, which covers the
            // escaped backslash and quote.
            raw += line[p];
        }
    }
    return false;
}

// Splits the text between the brackets at backslashes and decodes %XX. Unlike SplitPath it refuses
// empty parts, so "[A\\B]" with a doubled backslash is malformed; "[]" alone is accepted and gives
// the empty path, the root.
bool ReadKeyPath(const std::string& line, std::vector<std::u16string>& path) {
    if (line.size() < 2 || line.back() != ']') return false;
    path.clear();
    std::string part;
    auto flush = [&] {
        if (part.empty()) return false;
        path.push_back(FromUtf8(part));
        part.clear();
        return true;
    };
    const std::string body = line.substr(1, line.size() - 2);
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\') {
            if (!flush()) return false;
        } else if (body[i] == '%') {
            if (i + 2 >= body.size() || HexDigit(body[i + 1]) < 0 || HexDigit(body[i + 2]) < 0)
                return false;
            part += char(HexDigit(body[i + 1]) << 4 | HexDigit(body[i + 2]));
            i += 2;
        } else {
            part += body[i];
        }
    }
    return body.empty() || flush();
}

// Expects a line that is not empty, which Load ensures. The name is either @ for the default value
// or a quoted text; a quoted empty name is refused, since WriteValue writes that one as @.
bool ReadValue(const std::string& line, Value& v) {
    size_t p = 0;
    v.name.clear();
    if (line[0] == '@')
        p = 1;
    else if (!ReadQuoted(line, p, v.name) || v.name.empty())
        return false;
    if (p >= line.size() || line[p++] != '=') return false;
    const std::string rest = line.substr(p);
    v.data.clear();
    if (rest.rfind("sz:", 0) == 0) {
        size_t q = 3;
        std::u16string text;
        if (!ReadQuoted(rest, q, text) || q != rest.size()) return false;
        v.type = REG_SZ;
        v.data.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
        return true;
    }
    if (rest.rfind("dword:", 0) == 0) {
        // Six characters of "dword:" and exactly eight hex digits.
        if (rest.size() != 14) return false;
        DWORD d = 0;
        for (size_t i = 6; i < 14; ++i) {
            const int h = HexDigit(rest[i]);
            if (h < 0) return false;
            d = d << 4 | DWORD(h);
        }
        v.type = REG_DWORD;
        v.data.assign(reinterpret_cast<const char*>(&d), 4);
        return true;
    }
    unsigned type = 0;
    int used = 0;
    // sscanf doesn't count %n in its result, and it fills used only if the "):" after the number
    // matched too. Testing used for 0 therefore rejects "hex(3" although the number itself was
    // read.
    if (std::sscanf(rest.c_str(), "hex(%u):%n", &type, &used) != 1 || used == 0) return false;
    v.type = type;
    // Each byte takes two digits and a comma, hence the step of 3: in "hex(3):01,02" the pairs
    // start at 7 and 10. An empty list gives empty data.
    for (size_t i = size_t(used); i < rest.size(); i += 3) {
        if (i + 1 >= rest.size() || HexDigit(rest[i]) < 0 || HexDigit(rest[i + 1]) < 0)
            return false;
        v.data += char(HexDigit(rest[i]) << 4 | HexDigit(rest[i + 1]));
        if (i + 2 < rest.size() && rest[i + 2] != ',') return false;
    }
    return true;
}

// A file we cannot read is never overwritten: it answers ERROR_BADDB, as a damaged hive does.
constexpr LSTATUS kBadFile = ERROR_BADDB;

// Fills root from the file. Values above the first header belong to the root, missing parents of a
// header are created, a repeated header continues the same key, and a repeated value name replaces
// the earlier one. One malformed line fails the whole load, so Transact never saves a partly read
// tree over the file.
LSTATUS Load(const std::string& file, Key& root) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0)  // no file yet: an empty registry
        return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ERROR_ACCESS_DENIED;
    std::string line;
    Key* current = &root;
    std::vector<std::u16string> path;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (!ReadKeyPath(line, path)) return kBadFile;
            current = &root;
            for (const std::u16string& name : path) {
                Key* next = FindSubkey(*current, name);
                current = next ? next : &AddSubkey(*current, name);
            }
            continue;
        }
        Value v;
        if (!ReadValue(line, v)) return kBadFile;
        if (Value* old = FindValue(*current, v.name))
            *old = std::move(v);
        else
            current->values.push_back(std::move(v));
    }
    // The loop also ends on a read error; without this check a truncated tree could pass for the
    // whole registry and be saved.
    return in.bad() ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// Creates each folder above the file but not the file: "/a/b/registry" makes "/a" and "/a/b". The
// search starts at 1 to skip the leading slash, and a folder that already exists is no error.
bool MakeFolders(const std::string& file) {
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        const std::string dir = file.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// write may take only part of the text or be interrupted by a signal, so it is repeated from where
// it stopped.
bool WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

LSTATUS Save(const std::string& file, const Key& root) {
    std::string text = "; ZelIOSystem registry (HKEY_CLASSES_ROOT)\n";
    WriteKey(text, root, "", true);
    // The temporary lies in the same folder because rename can't move a file across file systems.
    // The process id keeps processes apart; threads are kept apart by g_registryLock.
    const std::string temp = file + ".tmp." + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    // The data is flushed before the rename, so that after a crash the registry's name should not
    // lead to a file whose contents were never stored.
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when writing
    // failed. On any failure the temporary is removed and the old registry file stays as it was.
    if (close(fd) != 0 || !written || rename(temp.c_str(), file.c_str()) != 0) {
        unlink(temp.c_str());
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Takes the first of ZEL_REGISTRY, XDG_CONFIG_HOME, HOME and the user's entry in the password
// database that gives an answer. Variables set to an empty text count as unset. It runs on each
// transaction, so a changed variable takes effect at the next call.
std::string RegistryFile() {
    if (const char* set = std::getenv("ZEL_REGISTRY"); set && *set) return set;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/zelio/registry";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : "/";
    }
    return std::string(home) + "/.config/zelio/registry";
}

// Holds the writers' lock file of the registry for one load-change-save cycle.
class WriterLock {
  public:
    // Locks a separate file because Save replaces the registry file by rename: a lock on that one
    // would stay with the old file while the next writer locked the new one. If anything fails fd_
    // stays -1 and held() is false.
    explicit WriterLock(const std::string& file) {
        if (!MakeFolders(file)) return;
        fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~WriterLock() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

std::mutex g_registryLock;  // threads of this process; the lock file orders processes

enum class Mode { Read, Write };

// Runs op(root, changed) on the loaded tree and saves it when op reports a change.
template <class Op>
LSTATUS Transact(Mode mode, Op&& op) noexcept {
    try {
        // Taken before the lock file and released after it. The mutex is not recursive, so an op
        // must not call a registry function, or the thread would block on itself.
        std::lock_guard<std::mutex> hold(g_registryLock);
        const std::string file = RegistryFile();
        std::unique_ptr<WriterLock> lock;
        if (mode == Mode::Write) {
            lock = std::make_unique<WriterLock>(file);
            if (!lock->held()) return ERROR_ACCESS_DENIED;
        }
        Key root;
        if (LSTATUS s = Load(file, root)) return s;
        bool changed = false;
        const LSTATUS s = op(root, changed);
        // A failing op saves nothing, even if it has already edited the tree or set changed: the
        // edited copy is simply dropped. An op run in Mode::Read must leave changed false, since a
        // save would then happen without the writers' lock.
        if (s != ERROR_SUCCESS || !changed) return s;
        return Save(file, root);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (...) {
        return ERROR_ACCESS_DENIED;
    }
}

// The key a handle names, checked for the access the call needs.
LSTATUS Resolve(HKEY h, REGSAM needed, std::vector<std::u16string>& path) {
    // HKEY_CLASSES_ROOT is a fixed handle value, not a ZelRegistryKey, so it must be caught before
    // h is dereferenced. It passes with any access.
    if (h == HKEY_CLASSES_ROOT) {
        path.clear();
        return ERROR_SUCCESS;
    }
    if (!h) return ERROR_INVALID_HANDLE;
    // Every bit in needed must have been asked for at opening; a needed of 0 lets any handle
    // through.
    if ((h->access & needed) != needed) return ERROR_ACCESS_DENIED;
    path = h->path;
    return ERROR_SUCCESS;
}

void Append(std::vector<std::u16string>& path, const std::vector<std::u16string>& more) {
    path.insert(path.end(), more.begin(), more.end());
}

LSTATUS NewHandle(std::vector<std::u16string> path, REGSAM access, PHKEY result) {
    *result = new (std::nothrow) ZelRegistryKey{std::move(path), access};
    return *result ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

// Removes the key at path from its parent, with everything under it.
void Erase(Key& root, const std::vector<std::u16string>& path) {
    Key* parent = &root;
    for (size_t i = 0; i + 1 < path.size(); ++i) parent = FindSubkey(*parent, path[i]);
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (CompareNames(it->name, path.back()) == 0) {
            parent->subkeys.erase(it);
            return;
        }
    }
}

}  // namespace

extern "C" {

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, void*,
                        PHKEY phkResult, DWORD* lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, 0, path)) return s;
    const std::vector<std::u16string> sub = SplitPath(lpSubKey);
    bool created = false;
    LSTATUS s = Transact(Mode::Write, [&](Key& root, bool& changed) -> LSTATUS {
        Key* k = Walk(root, path);
        if (!k) return ERROR_KEY_DELETED;
        for (const std::u16string& name : sub) {
            Key* next = FindSubkey(*k, name);
            // Only the last round's value remains, and it is enough: once one part is missing,
            // everything below it is new as well. Creating A\B\C when only A exists gives false,
            // true, true. With no parts at all it stays false and the key counts as opened.
            created = !next;
            k = next ? next : &AddSubkey(*k, name);
        }
        changed = created;
        return ERROR_SUCCESS;
    });
    // The handle is made only after the tree has been saved, so a failed write hands out no
    // handle.
    if (s) return s;
    Append(path, sub);
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(std::move(path), samDesired, phkResult);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, 0, path)) return s;
    // A null or empty subkey adds nothing, so the call gives a second, independent handle to the
    // same key with its own access.
    Append(path, SplitPath(lpSubKey));
    LSTATUS s = Transact(Mode::Read, [&](Key& root, bool&) -> LSTATUS {
        return Walk(root, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
    if (s) return s;
    return NewHandle(std::move(path), samDesired, phkResult);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, KEY_SET_VALUE, path)) return s;
    return Transact(Mode::Write, [&](Key& root, bool& changed) -> LSTATUS {
        Key* k = Walk(root, path);
        if (!k) return ERROR_KEY_DELETED;
        Value v{NameOf(lpValueName), dwType,
                std::string(reinterpret_cast<const char*>(lpData), cbData)};
        // An existing value is replaced where it stands, so its place in the order stays, but its
        // name takes the new spelling.
        if (Value* old = FindValue(*k, v.name))
            *old = std::move(v);
        else
            k->values.push_back(std::move(v));
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, KEY_QUERY_VALUE, path)) return s;
    return Transact(Mode::Read, [&](Key& root, bool&) -> LSTATUS {
        Key* k = Walk(root, path);
        if (!k) return ERROR_KEY_DELETED;
        const Value* v = FindValue(*k, NameOf(lpValueName));
        if (!v) return ERROR_FILE_NOT_FOUND;
        if (lpType) *lpType = v->type;
        if (!lpcbData) return ERROR_SUCCESS;
        const DWORD size = DWORD(v->data.size());
        // Compared before *lpcbData is overwritten with the real size. With 8 bytes of data and
        // room for 4, the caller gets ERROR_MORE_DATA and 8, and can retry with a larger buffer; a
        // null lpData asks for the size alone.
        const bool fits = *lpcbData >= size;
        *lpcbData = size;
        if (!lpData) return ERROR_SUCCESS;
        if (!fits) return ERROR_MORE_DATA;
        std::memcpy(lpData, v->data.data(), size);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD*,
                      LPWSTR lpClass, DWORD* lpcchClass, void* lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, KEY_ENUMERATE_SUB_KEYS, path)) return s;
    return Transact(Mode::Read, [&](Key& root, bool&) -> LSTATUS {
        Key* k = Walk(root, path);
        if (!k) return ERROR_KEY_DELETED;
        // The index counts in the sorted order of the tree as loaded by this call, so adding or
        // deleting keys between calls shifts the names that follow.
        if (dwIndex >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
        const std::u16string& name = k->subkeys[dwIndex].name;
        // The count passed in includes the NUL and the one returned does not: a name of 5
        // characters needs 6 and reports 5. When it doesn't fit, the count is left unchanged.
        if (name.size() >= *lpcchName) return ERROR_MORE_DATA;
        std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        *lpcchName = DWORD(name.size());
        // Keys here have no class and no write time.
        if (lpClass && lpcchClass && *lpcchClass) *lpClass = 0;
        if (lpcchClass) *lpcchClass = 0;
        if (lpftLastWriteTime) *static_cast<FILETIME*>(lpftLastWriteTime) = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, KEY_SET_VALUE, path)) return s;
    return Transact(Mode::Write, [&](Key& root, bool& changed) -> LSTATUS {
        Key* k = Walk(root, path);
        if (!k) return ERROR_KEY_DELETED;
        const std::u16string name = NameOf(lpValueName);
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (CompareNames(it->name, name) == 0) {
                k->values.erase(it);
                changed = true;
                return ERROR_SUCCESS;
            }
        }
        // Returned with changed still false, so a missing value causes no rewrite of the file.
        return ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, 0, path)) return s;
    Append(path, SplitPath(lpSubKey));
    // Checked before the transaction because Erase takes path.back(), which an empty path does not
    // have.
    if (path.empty()) return ERROR_ACCESS_DENIED;  // the root itself
    return Transact(Mode::Write, [&](Key& root, bool& changed) -> LSTATUS {
        Key* k = Walk(root, path);
        if (!k) return ERROR_FILE_NOT_FOUND;
        if (!k->subkeys.empty()) return ERROR_ACCESS_DENIED;  // as Windows: only a leaf goes
        Erase(root, path);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    std::vector<std::u16string> path;
    if (LSTATUS s = Resolve(hKey, 0, path)) return s;
    const std::vector<std::u16string> sub = SplitPath(lpSubKey);
    Append(path, sub);
    return Transact(Mode::Write, [&](Key& root, bool& changed) -> LSTATUS {
        Key* k = Walk(root, path);
        // With a subkey given, the missing key is reported as not found; with null it is the
        // handle's own key that has gone.
        if (!k) return lpSubKey ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        changed = true;
        // A subkey text without any name, such as "" or "\", is treated like null. This also keeps
        // the empty path of the root away from Erase.
        if (!lpSubKey || sub.empty()) {
            // Without a subkey the key itself stays, emptied of values and subkeys.
            k->values.clear();
            k->subkeys.clear();
        } else {
            Erase(root, path);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    if (!hKey) return ERROR_INVALID_HANDLE;
    // Frees only the handle; the key in the file is untouched. The handle must come from
    // RegCreateKeyExW or RegOpenKeyExW and must not be used again.
    delete hKey;
    return ERROR_SUCCESS;
}

}  // extern "C"
