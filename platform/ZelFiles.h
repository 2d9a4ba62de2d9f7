// The file system as the programs need it, written once per system (posix/, win32/). Text that
// comes from outside the program (settings, cell files, users files) is read as hostile: files
// only when they are regular files of a bounded size, so that a device cannot fill the memory
// and a FIFO cannot block the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zel::os {

struct FileText {
    enum class Status { Read, Missing, Refused } status = Status::Refused;
    std::string text;  // Read: the whole file
    std::string why;   // Missing, Refused: "cannot read <what> "<path>": <reason>"
};

// The whole of the file at path (UTF-8) if it is a regular file of at most maxBytes. `what`
// names the file in the message ("the settings file").
FileText ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string_view what);

// The system's text for an error code (errno natively, a Windows error code or a Winsock one
// there), without a trailing full stop or line end.
std::string SystemMessage(int code);
// The code of the failure of the call just made (errno, GetLastError()), and its text.
int LastErrorCode() noexcept;
std::string LastSystemError();

// What the file system says about a file without reading it: which file it is, how large, and
// when it last changed. Two equal stamps of a settled file mean the same contents, so that what
// was made from the contents may be kept.
struct FileStamp {
    // Unknown: the file could not be looked at (a folder on the way that may not be searched,
    // say), so nothing may be concluded from the stamp.
    enum class Kind { Unknown, Missing, Present } kind = Kind::Unknown;
    std::uint64_t device = 0, file = 0;  // which file: replacing it gives another
    std::uint64_t size = 0;
    std::int64_t modified = 0, changed = 0;  // the system's own units
    // Changed so recently that a write within the file system's time resolution could still
    // follow unseen: the stamp cannot vouch for the contents yet.
    bool recent = false;

    bool SameAs(const FileStamp& o) const noexcept {
        return kind == o.kind && device == o.device && file == o.file && size == o.size &&
               modified == o.modified && changed == o.changed;
    }
};

FileStamp StampOf(const std::string& path);

// Natively, whether the file's group or others may read, write or run it, with its mode as
// "0644" in *mode; false when the file cannot be looked at (its reader says why) and always on
// Windows, whose files have no such mode.
bool OthersMayAccess(const std::string& path, std::string* mode);

// Path rules: an absolute path ("/x"; on Windows also "C:x", "\x"), and the folder of a file's
// path with its trailing separator ("./" when it has none), ready for a file name after it.
bool IsAbsolutePath(std::string_view path) noexcept;
std::string FolderOf(const std::string& path);

// An exclusive lock on a lock file (made when missing), held until the object is destroyed.
class FileLock {
  public:
    // Waits for the lock; null with *why when the file cannot be opened or locked.
    static std::unique_ptr<FileLock> Take(const std::string& path, std::string* why);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    struct Held;
    explicit FileLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// Replaces the file at path by text as one step (a file beside it, flushed to the disk, then
// renamed over it): a reader sees the old contents or the new, never a part.
bool ReplaceContents(const std::string& path, const std::string& text, std::string* why);

}  // namespace zel::os
