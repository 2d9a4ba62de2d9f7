/*
 * Reads whole files up to a size limit, stamps them so that changes can be noticed, holds an
 * exclusive lock on a file and replaces a file's contents through a temporary one. Paths arrive as
 * UTF-8 and are widened for each Windows call. Read puts its failure in the result, the lock and
 * the replacement write theirs to the caller's why string, which must not be null, and StampOf
 * tells only through the stamp's kind.
 */
#include "platform/ZelFileRead.h"
#include "platform/ZelHandles.h"
#include "platform/ZelUtf8.h"

#include <cwchar>

namespace zel::os {

namespace {

using detail::Fail;
using detail::Status;

// The coarsest time resolution of a file system the settings may live on (FAT keeps the time of
// a write in steps of two seconds), with a margin for a clock that the file system reads late.
constexpr std::int64_t kSettleSeconds = 3;

std::wstring Wide(const std::string& path) {
    return utf8::ToUtf16<wchar_t>(path);
}

// The cast must come before the shift, since a 32-bit value cannot be shifted by 32. Join(1, 2)
// gives 0x100000002.
std::uint64_t Join(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// Reads the thread's last error, so call it straight after the failing call, before a cleanup call
// can overwrite that value. It returns false so that a caller can fail and report in one
// statement.
bool FailLast(std::string* why, const std::string& what, const std::string& path) {
    *why = "cannot " + what + " \"" + path + "\": " + LastSystemError();
    return false;
}

}  // namespace

namespace detail {

FileText Read(const std::string& path, std::size_t maxBytes, std::string_view what) {
    // Backup semantics open a folder too, so that it is named as one rather than "access denied".
    const FileHandle h(CreateFileW(
        Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        const DWORD e = GetLastError();
        const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return Fail(missing ? Status::Missing : Status::Refused, what, path,
                    SystemMessage(static_cast<int>(e)));
    }
    // The kind is checked before size and attributes are asked for, as those are meaningful only
    // for a file on disk; a name such as NUL opens as a character device.
    switch (GetFileType(h.get())) {
        case FILE_TYPE_DISK:
            break;
        case FILE_TYPE_CHAR:
            return Fail(Status::Refused, what, path, "it is a device, not a regular file");
        case FILE_TYPE_PIPE:
            return Fail(Status::Refused, what, path, "it is a pipe, not a regular file");
        default:
            return Fail(Status::Refused, what, path, "it is not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
        return Fail(Status::Refused, what, path, LastSystemError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Fail(Status::Refused, what, path, "it is a folder, not a regular file");
    const std::uint64_t size = Join(info.nFileSizeHigh, info.nFileSizeLow);
    // A file of exactly maxBytes passes. The handle shares write access, so the file may still
    // grow after this check; the limit therefore goes on to ReadAll as well.
    if (size > maxBytes) return Fail(Status::Refused, what, path, TooLarge(maxBytes));

    return ReadAll(static_cast<std::size_t>(size), maxBytes, what, path,
                   [&h](char* buffer, std::size_t n, std::string* why) -> long long {
                       DWORD got = 0;
                       // ReadFile takes a DWORD count, so one call asks for 1 GiB at most and may
                       // deliver less than n. A result of 0 means end of file, -1 an error
                       // described in why.
                       const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
                       if (::ReadFile(h.get(), buffer, ask, &got, nullptr)) return got;
                       *why = LastSystemError();
                       return -1;
                   });
}

}  // namespace detail

std::string SystemMessage(int code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of &text and the LocalFree below. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, as no arguments are passed for them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n && text ? utf8::FromUtf16(text, n) : std::string();
    if (text) LocalFree(text);
    // System messages end in a full stop and a line break; "Access is denied.\r\n" becomes "Access
    // is denied", ready to stand inside a longer message.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

int LastErrorCode() noexcept {
    return static_cast<int>(GetLastError());
}

FileStamp StampOf(const std::string& path) {
    FileStamp s;
    // No access asked for: only the attributes are read, and no writer is kept out.
    const FileHandle h(CreateFileW(Wide(path).c_str(), 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        const DWORD e = GetLastError();
        // Other failures, such as a denied open, leave kind at its initial value, so they are not
        // mistaken for a missing file.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            s.kind = FileStamp::Kind::Missing;
        return s;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return s;
    s.kind = FileStamp::Kind::Present;
    s.device = info.dwVolumeSerialNumber;
    s.file = Join(info.nFileIndexHigh, info.nFileIndexLow);
    s.size = Join(info.nFileSizeHigh, info.nFileSizeLow);
    s.modified = static_cast<std::int64_t>(
        Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    // This structure carries no separate time for attribute changes, so the write time serves for
    // both.
    s.changed = s.modified;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const auto nowTicks = static_cast<std::int64_t>(Join(now.dwHighDateTime, now.dwLowDateTime));
    // A second write within the same time step could leave the stamp unchanged, so a young file is
    // marked. Three seconds are 30,000,000 ticks: a write 2 seconds ago is recent, one 4 seconds
    // ago is not, and a time in the future is.
    s.recent = s.modified > nowTicks - kSettleSeconds * 10'000'000;  // 100 ns ticks
    return s;
}

bool OthersMayAccess(const std::string&, std::string*) {
    return false;
}

bool IsAbsolutePath(std::string_view path) noexcept {
    return (path.size() > 2 && path[1] == ':') || path.starts_with('\\') || path.starts_with('/');
}

std::string FolderOf(const std::string& path) {
    // The separator stays on the result: "C:\a\b.ini" gives "C:\a\", and a bare "b.ini" gives
    // "./".
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

struct FileLock::Held {
    FileHandle h;
    // Unlocks the same single byte at offset 0 that Take locked. The member h is destroyed after
    // this body, so the handle is still open here.
    ~Held() {
        OVERLAPPED at{};
        UnlockFileEx(h.get(), 0, 1, 0, &at);
    }
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defaulted here, where Held is a complete type, because unique_ptr must see its destructor to
// delete it.
FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::Take(const std::string& path, std::string* why) {
    FileHandle h(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        FailLast(why, "open the lock file", path);
        return nullptr;
    }
    if (GetFileType(h.get()) != FILE_TYPE_DISK) {
        *why = "cannot lock \"" + path + "\": it is not a regular file";
        return nullptr;
    }
    OVERLAPPED at{};
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits until the current holder lets go. The locked
    // byte need not exist, so a newly created empty file works too.
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        FailLast(why, "lock", path);
        return nullptr;
    }
    // Held is made only once the lock is taken, since its destructor unlocks. Should this
    // allocation throw, closing h gives the lock up.
    auto held = std::make_unique<Held>();
    held->h = std::move(h);
    return std::unique_ptr<FileLock>(new FileLock(std::move(held)));
}

bool ReplaceContents(const std::string& path, const std::string& text, std::string* why) {
    // The new text is written beside the target, so path keeps its old contents until the move,
    // and the move stays within one folder.
    const std::string tmp = path + ".tmp";
    const std::wstring wtmp = Wide(tmp);
    FileHandle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    // Returns without deleting: the file is opened unshared, so a failure here may mean that
    // another writer has it open.
    if (!h) return FailLast(why, "write", tmp);
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        DWORD wrote = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
        // Counting a write of zero bytes as failure keeps the loop from running forever.
        ok = WriteFile(h.get(), text.data() + done, ask, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(h.get());
    if (!ok) FailLast(why, "write", tmp);
    // Closed before the move and the delete, which would both fail while this unshared handle is
    // open, but after FailLast has read the error.
    h.reset();
    if (ok && !MoveFileExW(wtmp.c_str(), Wide(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ok = FailLast(why, "replace", path);
    if (!ok) DeleteFileW(wtmp.c_str());
    return ok;
}

}  // namespace zel::os
