/*
 * Guards a state file with an exclusive lock and replaces its content as a whole, once for Windows
 * and once for POSIX systems. Exclusive locks a separate file, named after the state file with
 * ".lock" added, and the returned Lock holds it until destroyed. Replace writes a ".tmp" file,
 * flushes it and moves it over the state file, so a failure before the move leaves the old content
 * in place. Replace takes no lock itself, and its temporary name is fixed, so writers that may
 * overlap must hold the Lock around it.
 */
#include "simulator/ZelSimStateFile.h"

#include "input/ZelInput.h"
#include "platform/ZelUtf8.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zel::sim {

namespace {

// The message ends with the last system error, so call this before any cleanup that could change
// that error. `why` must not be null.
bool Fail(std::string* why, const std::string& what, const std::string& path) {
    *why = "cannot " + what + " \"" + path + "\": " + input::LastSystemError();
    return false;
}

#ifdef _WIN32

std::wstring Wide(const std::string& path) {
    return utf8::ToUtf16<wchar_t>(path);
}

#endif

}  // namespace

#ifdef _WIN32

// Owns the handle. Copying is ruled out because two owners would close it twice. The range
// unlocked must be the one Exclusive locked: one byte at offset 0.
struct StateFile::Lock::Held {
    explicit Held(HANDLE handle) : h(handle) {}
    Held(const Held&) = delete;
    HANDLE h;
    ~Held() {
        OVERLAPPED at{};
        UnlockFileEx(h, 0, 1, 0, &at);
        CloseHandle(h);
    }
};

#else

struct StateFile::Lock::Held {
    explicit Held(int f) : fd(f) {}
    Held(const Held&) = delete;
    int fd;
    ~Held() { ::close(fd); }  // closing lets the lock go
};

#endif

StateFile::StateFile(std::string path) : path_(std::move(path)) {}
StateFile::~StateFile() = default;

StateFile::Lock::Lock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defined here because Held is complete only in this file, and destroying the unique_ptr needs the
// full type.
StateFile::Lock::~Lock() = default;

#ifdef _WIN32

// The state file itself would be a poor thing to lock, since Replace puts a new file under its
// name. Sharing is fully allowed in the open so that a second process gets as far as LockFileEx
// and waits there instead of failing.
std::unique_ptr<StateFile::Lock> StateFile::Exclusive(std::string* why) const {
    const std::string lockPath = path_ + ".lock";
    const HANDLE h = CreateFileW(Wide(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Fail(why, "open the lock file", lockPath);
        return nullptr;
    }
    // Takes ownership at once, so the early returns below close the handle.
    std::unique_ptr<Lock::Held> held(new Lock::Held(h));
    if (GetFileType(h) != FILE_TYPE_DISK) {
        *why = "cannot lock \"" + lockPath + "\": it is not a regular file";
        return nullptr;
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        Fail(why, "lock", lockPath);
        return nullptr;
    }
    return std::unique_ptr<Lock>(new Lock(std::move(held)));
}

bool StateFile::Replace(const std::string& text, std::string* why) const {
    const std::string tmp = path_ + ".tmp";
    const std::wstring wtmp = Wide(tmp);
    const HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(why, "write", tmp);
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        DWORD wrote = 0;
        // WriteFile takes a 32-bit length, so a large text goes out in pieces of at most 1 GiB;
        // 2.5 GiB would take at least three calls.
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
        ok = WriteFile(h, text.data() + done, ask, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    // The data must reach the disk before the move, or a crash could leave the final name on
    // incomplete content.
    ok = ok && FlushFileBuffers(h);
    if (!ok) Fail(why, "write", tmp);
    // Closed before the move because the handle was opened without sharing, which would block
    // renaming the file.
    CloseHandle(h);
    if (ok && !MoveFileExW(wtmp.c_str(), Wide(path_).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ok = Fail(why, "replace", path_);
    if (!ok) DeleteFileW(wtmp.c_str());
    return ok;
}

#else

std::unique_ptr<StateFile::Lock> StateFile::Exclusive(std::string* why) const {
    const std::string lockPath = path_ + ".lock";
    // Without O_NONBLOCK a FIFO put in its place would hold the open until a writer comes.
    const int fd =
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        Fail(why, "open the lock file", lockPath);
        return nullptr;
    }
    std::unique_ptr<Lock::Held> held(new Lock::Held(fd));
    struct stat st;
    // O_NONBLOCK lets the open succeed on things other than files, so the type is checked on the
    // open descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "cannot lock \"" + lockPath + "\": it is not a regular file";
        return nullptr;
    }
    // Waits for as long as another holder keeps the lock; a signal that interrupts the wait only
    // starts it again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            Fail(why, "lock", lockPath);
            return nullptr;
        }
    }
    return std::unique_ptr<Lock>(new Lock(std::move(held)));
}

bool StateFile::Replace(const std::string& text, std::string* why) const {
    const std::string tmp = path_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return Fail(why, "write", tmp);
    bool ok = true;
    // write may take only part of the text, so the loop goes on from `done`. An EINTR neither
    // advances nor fails, and the same piece is tried again.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote > 0)
            done += static_cast<size_t>(wrote);
        else if (wrote < 0 && errno != EINTR)
            ok = false;
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) Fail(why, "write", tmp);
    // close can still report a failed write. Testing ok keeps an earlier error message from being
    // overwritten.
    if (::close(fd) != 0 && ok) ok = Fail(why, "write", tmp);
    if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) ok = Fail(why, "replace", path_);
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself lasts once the folder is on the disk too.
    const size_t slash = path_.rfind('/');
    // Keeps the slash, so "/state" gives "/" and not an empty name; a bare "state" gives ".".
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new content is in place, so trouble with syncing the folder does not turn the
    // result into a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

#endif

}  // namespace zel::sim
