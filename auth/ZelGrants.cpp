/*
 * Decides which requests a user may make, and loads the users that decision rests on. Users::Load
 * reads the users file and checks who else may touch it; Parse then cuts each line into words,
 * turns the grants field into bits with ParseGrants and gets a file: secret through
 * ReadSecretFile. Denial later sets a user's bits against what Required asks for the command. A
 * failed load leaves its reason in *why and the caller's Users as it was, so one bad line refuses
 * the entire file.
 */
#include "auth/ZelGrants.h"

#include "platform/ZelFiles.h"
#include "platform/ZelQuote.h"

#include <algorithm>

namespace zel::auth {

namespace {

struct Needs {
    std::string_view command;
    unsigned grants;
};
// SimSetBlocked stands under kState in spite of its prefix, so a user with sim alone is denied it.
// A command missing here is still allowed to a user with all grants, through the fallback in
// Required.
constexpr Needs kCommands[] = {
    {"SignalSearch", kRead}, {"UnitSearch", kRead}, {"BusSearch", kRead},
    {"BlockStatus", kRead},  {"SignalRead", kRead}, {"Unsubscribe", kRead},
    {"WatchStart", kRead},   {"WatchStop", kRead},  {"SignalWrite", kWrite},
    {"UnBlockAll", kState},  {"ReCfg", kState},     {"SimSetBlocked", kState},
    {"SimSetValue", kSim},   {"SimDelay", kSim},    {"SimSetMode", kSim},
};

struct Name {
    std::string_view word;
    unsigned grants;
};
constexpr Name kNames[] = {
    {"read", kRead}, {"write", kWrite}, {"state", kState}, {"sim", kSim}, {"all", kAllGrants},
};

bool Fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@';
}

constexpr std::size_t kMaxName = 64;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The next word of a line, skipping blanks before it.
std::string_view Word(std::string_view& line) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    const std::string_view word = line.substr(i, j - i);
    // The blank after the word stays in line and the next call skips it. At the end of the line
    // the word is empty, which Parse takes as a missing field.
    line.remove_prefix(j);
    return word;
}

// A file whose group or others may do any of `bits` with it is refused (natively: Windows
// files have no such mode). A file's path is shown once the file exists: then it is no secret.
bool Guarded(const std::string& path, std::string_view what, unsigned bits, std::string_view fix,
             std::string* why) {
    std::string mode;
    const unsigned may = os::OthersMayAccess(path, &mode) & bits;
    if (!may) return true;
    // The gravest right names the refusal: with read and write both open, the message says write.
    const char* verb = (may & os::kOthersWrite)  ? "write"
                       : (may & os::kOthersRead) ? "read"
                                                 : "run";
    return Fail(why, std::string("refusing ") + std::string(what) + " \"" + path +
                         "\": others may " + verb + " it (mode " + mode + "); " + std::string(fix));
}

bool Private(const std::string& path, std::string_view what, std::string* why) {
    return Guarded(path, what, os::kOthersRead | os::kOthersWrite | os::kOthersRun,
                   "make it private (chmod 600)", why);
}

// A word of a users file as a message may show it: quoted when it cannot be a secret (shorter
// than any secret, no "text:" or "file:" in it), else only said to be hidden.
std::string Shown(std::string_view word) {
    if (word.size() < kMinSecretBytes && word.find(':') == std::string_view::npos)
        return text::Quote(word);
    return "(not shown: it could be a secret)";
}

}  // namespace

unsigned Required(std::string_view command) {
    // The match is exact, case included: "signalread" is unknown and so asks for all four grants.
    for (const Needs& n : kCommands)
        if (n.command == command) return n.grants;
    return kAllGrants;
}

std::string GrantNames(unsigned grants) {
    std::string out;
    for (const Name& n : kNames) {
        // The "all" entry is skipped, so 15 comes out as "read, write, state, sim" without "all"
        // added.
        if (n.grants == kAllGrants || !(grants & n.grants)) continue;
        if (!out.empty()) out += ", ";
        out += n.word;
    }
    return out;
}

bool ParseGrants(std::string_view list, unsigned* grants, std::string* why) {
    *grants = 0;
    // Runs once more than there are commas, so "read," has an empty second word and fails as an
    // unknown grant. "read,sim" gives 1 | 8 = 9. On failure *grants keeps the bits gathered so far
    // and must not be used.
    for (;;) {
        const std::size_t comma = list.find(',');
        std::string_view word = list.substr(0, comma);
        while (!word.empty() && IsBlank(word.front())) word.remove_prefix(1);
        while (!word.empty() && IsBlank(word.back())) word.remove_suffix(1);
        const auto* n = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&](const Name& x) { return x.word == word; });
        if (n == std::end(kNames))
            return Fail(why, "unknown grant " + Shown(word) + " (read, write, state, sim or all)");
        *grants |= n->grants;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

std::string Denial(std::string_view user, unsigned grants, std::string_view command) {
    // For an unknown command and a user with read and write, 15 & ~3 = 12, and the text names
    // state and sim.
    const unsigned missing = Required(command) & ~grants;
    if (missing == 0) return {};
    return text::Quote(command) + ": access denied: user " + text::Quote(user) +
           " lacks the grant " + GrantNames(missing) + ". ";  // a sentence: a trace may follow
}

SecretFile ReadSecretFile(const std::string& path, std::string* secret, std::string* why) {
    if (!Private(path, "the secret file", why)) return SecretFile::Exposed;
    os::FileText file = os::ReadRegularFile(path, kMaxSecretFileBytes, "the secret file");
    if (file.status == os::FileText::Status::Missing) {
        *why =
            "there is no secret file where its name says (the name is not shown: it could be "
            "a secret written in its place)";
        return SecretFile::Missing;
    }
    if (file.status != os::FileText::Status::Read) {
        *why = std::move(file.why);
        return SecretFile::Refused;
    }
    std::string& s = file.text;
    // The order takes off CR LF as well as a lone LF, and one line end at most: a second one
    // counts as part of the secret. The length is tested after this, so 15 characters and a
    // newline are too short.
    if (s.ends_with('\n')) s.pop_back();
    if (s.ends_with('\r')) s.pop_back();
    if (s.size() < kMinSecretBytes) {
        *why = "the secret in \"" + path + "\" is shorter than " + std::to_string(kMinSecretBytes) +
               " bytes";
        return SecretFile::Refused;
    }
    *secret = std::move(s);
    return SecretFile::Read;
}

bool Users::Load(const std::string& path, Users* users, std::string* why) {
    os::FileText file = os::ReadRegularFile(path, kMaxUsersFileBytes, "the users file");
    if (file.status != os::FileText::Status::Read) return Fail(why, file.why);
    // It says who may do what: nobody else may change it.
    if (!Guarded(path, "the users file", os::kOthersWrite,
                 "make it writable by you only (chmod 600, or 644 without text: secrets)", why))
        return false;
    // A users file that others can read is no failure yet: Parse refuses it if a line holds a
    // text: secret, so this reason is dropped.
    std::string ignored;
    const bool privateFile = Private(path, "the users file", &ignored);
    return Parse(file.text, path, os::FolderOf(path), privateFile, users, why);
}

bool Users::Parse(std::string_view text, std::string_view where, const std::string& folder,
                  bool privateFile, Users* users, std::string* why) {
    Users out;
    std::vector<std::size_t> lines;  // where each user was given
    std::size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string at = std::string(where) + ":" + std::to_string(lineNo) + ": ";
        const std::string_view name = Word(line);
        // A # counts only at the start of a line's first word; after the secret it is refused as a
        // fourth word.
        if (name.empty() || name.starts_with('#')) continue;
        if (name.size() > kMaxName || !std::all_of(name.begin(), name.end(), IsNameChar))
            return Fail(why, at + "the user name " + Shown(name) + " is not 1 to " +
                                 std::to_string(kMaxName) + " letters, digits or any of . _ - @");
        // users_ and lines grow together, so the offset of the found user in users_ is also the
        // index of its line number.
        if (const User* first = out.Find(name))
            return Fail(why, at + "the user " + text::Quote(name) + " was given on line " +
                                 std::to_string(lines[first - out.users_.data()]) + " already");
        User user;
        user.name = name;
        // Word stops at a blank, so the grants of a users file must be written without one: "read,
        // write" would leave "read," here and fail.
        const std::string_view grants = Word(line);
        if (grants.empty())
            return Fail(why, at + "the user " + text::Quote(name) + " has no grants");
        // Catches a line whose grants were left out, before ParseGrants would report the secret as
        // an unknown grant.
        if (grants.starts_with("text:") || grants.starts_with("file:"))
            return Fail(why, at + "the second field (GRANTS) holds a secret (not shown); a line "
                                  "is NAME GRANTS SECRET");
        std::string reason;
        if (!ParseGrants(grants, &user.grants, &reason))
            return Fail(why, at + "the second field (GRANTS): " + reason);
        const std::string_view secret = Word(line);
        // A secret given as text: cannot contain a blank: the part after it would be a further
        // word and refuse the line.
        if (!Word(line).empty()) return Fail(why, at + "more than NAME GRANTS SECRET on the line");
        if (secret.starts_with("file:")) {
            std::string path(secret.substr(5));
            if (path.empty()) return Fail(why, at + "file: names no secret file");
            if (!os::IsAbsolutePath(path)) path = folder + path;
            if (ReadSecretFile(path, &user.secret, &reason) != SecretFile::Read)
                return Fail(why, at + "the third field (SECRET): " + reason);
        } else if (secret.starts_with("text:")) {
            if (!privateFile)
                return Fail(why, at + "a secret in the users file needs a users file that others "
                                      "cannot read (chmod 600), or use file:PATH");
            user.secret = secret.substr(5);
            if (user.secret.size() < kMinSecretBytes)
                return Fail(why, at + "the secret is shorter than " +
                                     std::to_string(kMinSecretBytes) + " bytes");
        } else {
            return Fail(why, at + "the user " + text::Quote(name) +
                                 " needs a secret: file:PATH or text:SECRET");
        }
        out.users_.push_back(std::move(user));
        lines.push_back(lineNo);
    }
    if (out.users_.empty()) return Fail(why, std::string(where) + ": no users");
    *users = std::move(out);
    return true;
}

// A linear search with exact case. The pointer leads into users_, so it holds until this object is
// loaded again or destroyed; Parse is done with its result before the next push_back could move
// the users.
const User* Users::Find(std::string_view name) const noexcept {
    for (const User& u : users_)
        if (u.name == name) return &u;
    return nullptr;
}

}  // namespace zel::auth
