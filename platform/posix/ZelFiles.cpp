#include "platform/ZelFileRead.h"
#include "platform/ZelHandles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::os {

namespace {

using detail::Fail;
using detail::Status;

const char* Kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "it is a character device, not a regular file";
    if (S_ISBLK(mode)) return "it is a block device, not a regular file";
    if (S_ISDIR(mode)) return "it is a folder, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

// The coarsest time resolution of a file system the settings may live on (FAT keeps the time of
// a write in steps of two seconds), with a margin for a clock that the file system reads late.
constexpr std::int64_t kSettleSeconds = 3;

bool FailLast(std::string* why, const std::string& what, const std::string& path) {
    *why = "cannot " + what + " \"" + path + "\": " + LastSystemError();
    return false;
}

}  // namespace

namespace detail {

FileText Read(const std::string& path, std::size_t maxBytes, std::string_view what) {
    // Without O_NONBLOCK opening a FIFO waits for a writer; regular files ignore the flag.
    const FileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int e = errno;
        return Fail(e == ENOENT ? Status::Missing : Status::Refused, what, path, std::strerror(e));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(Status::Refused, what, path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail(Status::Refused, what, path, Kind(st.st_mode));
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return Fail(Status::Refused, what, path, TooLarge(maxBytes));

    return ReadAll(static_cast<std::size_t>(st.st_size), maxBytes, what, path,
                   [&fd](char* buffer, std::size_t n, std::string* why) -> long long {
                       for (;;) {
                           const ssize_t got = ::read(fd.get(), buffer, n);
                           if (got >= 0) return got;
                           if (errno != EINTR) {
                               *why = std::strerror(errno);
                               return -1;
                           }
                       }
                   });
}

}  // namespace detail

std::string SystemMessage(int code) {
    return std::strerror(code);
}

int LastErrorCode() noexcept {
    return errno;
}

FileStamp StampOf(const std::string& path) {
    FileStamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) s.kind = FileStamp::Kind::Missing;
        return s;
    }
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    s.kind = FileStamp::Kind::Present;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.file = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modified = ns(st.st_mtim);
    s.changed = ns(st.st_ctim);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A write sets both times, so a later write in the same step is missed only when the
    // modification time itself is that recent; the change time still tells apart a file whose
    // time was put back.
    s.recent = s.modified > ns(now) - kSettleSeconds * 1'000'000'000;
    return s;
}

bool OthersMayAccess(const std::string& path, std::string* mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return false;
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *mode = text;
    return true;
}

bool IsAbsolutePath(std::string_view path) noexcept {
    return path.starts_with('/');
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

struct FileLock::Held {
    FileHandle fd;  // closing lets the lock go
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::Take(const std::string& path, std::string* why) {
    // Without O_NONBLOCK a FIFO put in its place would hold the open until a writer comes.
    FileHandle fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) {
        FailLast(why, "open the lock file", path);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "cannot lock \"" + path + "\": it is not a regular file";
        return nullptr;
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            FailLast(why, "lock", path);
            return nullptr;
        }
    }
    return std::unique_ptr<FileLock>(new FileLock(std::make_unique<Held>(Held{std::move(fd)})));
}

bool ReplaceContents(const std::string& path, const std::string& text, std::string* why) {
    const std::string tmp = path + ".tmp";
    FileHandle fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return FailLast(why, "write", tmp);
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
        if (wrote > 0)
            done += static_cast<std::size_t>(wrote);
        else if (wrote < 0 && errno != EINTR)
            ok = false;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    if (!ok) FailLast(why, "write", tmp);
    // A failed close can be a failed write of the last bytes.
    if (::close(fd.release()) != 0 && ok) ok = FailLast(why, "write", tmp);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = FailLast(why, "replace", path);
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself lasts once the folder is on the disk too.
    const FileHandle dir(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return true;
}

}  // namespace zel::os
