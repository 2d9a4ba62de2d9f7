#include "input/ZelFileStamp.h"

#include "platform/ZelUtf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#endif

namespace zel::input {

namespace {
// The coarsest time resolution of a file system the settings may live on (FAT keeps the time of
// a write in steps of two seconds), with a margin for a clock that the file system reads late.
constexpr std::int64_t kSettleSeconds = 3;
}  // namespace

#ifdef _WIN32

FileStamp StampOf(const std::string& path) {
    FileStamp s;
    // No access asked for: only the attributes are read, and no writer is kept out.
    const HANDLE h = CreateFileW(utf8::ToUtf16<wchar_t>(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            s.kind = FileStamp::Kind::Missing;
        return s;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL got = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!got) return s;
    const auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    s.kind = FileStamp::Kind::Present;
    s.device = info.dwVolumeSerialNumber;
    s.file = join(info.nFileIndexHigh, info.nFileIndexLow);
    s.size = join(info.nFileSizeHigh, info.nFileSizeLow);
    s.modified = static_cast<std::int64_t>(
        join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    s.changed = s.modified;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const auto nowTicks =
        static_cast<std::int64_t>(join(now.dwHighDateTime, now.dwLowDateTime));  // 100 ns
    s.recent = s.modified > nowTicks - kSettleSeconds * 10'000'000;
    return s;
}

#else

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

#endif

}  // namespace zel::input
