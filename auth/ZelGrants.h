// Who may do what on a controller: the users a controller knows, each with a secret and the
// grants that say which requests it may make, read from a users file (docs/simulator.md).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel::auth {

// What a request may do; a user holds any set of them.
enum Grant : unsigned {
    kRead = 1,   // searches, block status, reading a signal, watches
    kWrite = 2,  // writing signal values
    kState = 4,  // changing the IO system's state: unblock all, reconfigure, blocked states
    kSim = 8,    // the virtual controller's own commands (Sim...)
    kAllGrants = kRead | kWrite | kState | kSim,
};

// The grant a request needs. A command the table does not know needs every grant, so that a
// command added later is never open to a user by mistake.
unsigned Required(std::string_view command);

// Empty when grants allow the command; otherwise the refusal's text, naming the user and the
// grants it lacks.
std::string Denial(std::string_view user, unsigned grants, std::string_view command);

// "read, write" for kRead | kWrite.
std::string GrantNames(unsigned grants);

// A comma-separated list of read, write, state, sim or all, as a users file gives it.
bool ParseGrants(std::string_view list, unsigned* grants, std::string* why);

struct User {
    std::string name;
    unsigned grants = 0;
    std::string secret;
};

inline constexpr std::size_t kMaxUsersFileBytes = 1u << 20;
inline constexpr std::size_t kMaxSecretFileBytes = 4096;
// Shorter secrets would fall to a search over a recorded exchange.
inline constexpr std::size_t kMinSecretBytes = 16;

// A secret from a file: a regular file of at most kMaxSecretFileBytes and at least
// kMinSecretBytes. Natively a file that its group or others may read, write or run is refused
// (Exposed), as ssh refuses such a private key. One trailing line end is not part of the secret.
// A path that names no file (Missing) is not shown in *why: it may be a secret written where its
// file's name belongs.
enum class SecretFile { Read, Missing, Exposed, Refused };
SecretFile ReadSecretFile(const std::string& path, std::string* secret, std::string* why);

class Users {
  public:
    // The users file: one user a line, "NAME GRANTS SECRET", where GRANTS is a comma-separated
    // list of read, write, state, sim or all, and SECRET is file:PATH (relative to the users
    // file's folder) or text:SECRET (then the users file itself must not be readable by others).
    // Blank lines and lines starting with # are skipped. Every secret file is read now. Natively
    // a users file that others may write is refused: it says who may do what. No message holds
    // the value of a secret, or a word that may be one.
    static bool Load(const std::string& path, Users* users, std::string* why);
    // The same from text; `where` names it in messages and `folder` anchors relative paths.
    static bool Parse(std::string_view text, std::string_view where, const std::string& folder,
                      bool privateFile, Users* users, std::string* why);

    const User* Find(std::string_view name) const noexcept;
    std::size_t Size() const noexcept { return users_.size(); }

  private:
    std::vector<User> users_;
};

}  // namespace zel::auth
