/*
 * Loads a bounded file whole into memory, and turns foreign text into short printable excerpts for
 * messages. ReadRegularFile calls the platform's Read, which opens the path first and then checks
 * kind and size on the open handle, so that what was checked is what gets read even if the path is
 * replaced meanwhile. Read then hands ReadAll a small callback for the system's read call, and
 * ReadAll alone decides about growth, end of file and the limit. Failures on the way become a
 * FileText built by Fail. No state is kept between calls.
 */
#include "input/ZelInput.h"

#include "platform/ZelUtf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zel::input {

namespace {

using Status = FileText::Status;

// Leaves text empty, so a failed result carries only its status and the message.
FileText Fail(Status status, std::string_view what, const std::string& path,
              std::string_view reason) {
    FileText out;
    out.status = status;
    out.why = "cannot read ";
    out.why += what;
    out.why += " \"" + path + "\": ";
    out.why += reason;
    return out;
}

std::string TooLarge(std::size_t maxBytes) {
    return "it is larger than " + std::to_string(maxBytes) + " bytes";
}

// Reads on until the end of the file, but never more than one byte past the limit: the size
// is only a hint (files in /proc say 0, a file may grow meanwhile). readSome(buffer, n, why)
// gives the bytes read, 0 at the end, or -1 with the reason.
template <class ReadSome>
FileText ReadAll(std::size_t sizeHint, std::size_t maxBytes, std::string_view what,
                 const std::string& path, ReadSome readSome) {
    FileText out;
    out.status = Status::Read;
    // The spare byte lets the end be seen without growing: with a hint and limit of 100 the buffer
    // is 101, the first read may give 100 and the next, asking for 1, gives 0. If that byte is
    // filled instead, the file is over the limit.
    out.text.resize(std::min(sizeHint, maxBytes) + 1);
    std::size_t got = 0;
    for (;;) {
        // A full buffer must grow before the next read, since a request for 0 bytes would return 0
        // and pass for the end of the file. Past the check got is at most maxBytes, so the new
        // size is larger than got: with hint 0 and limit 10000 the sizes run 1, 4097, 8193, 10001.
        if (got == out.text.size()) {
            if (got > maxBytes) return Fail(Status::Refused, what, path, TooLarge(maxBytes));
            out.text.resize(std::min(got + 4096, maxBytes + 1));
        }
        std::string why;
        const long long n = readSome(out.text.data() + got, out.text.size() - got, &why);
        if (n < 0) return Fail(Status::Refused, what, path, why);
        if (n == 0) break;
        // A short read is no end; the loop asks again until a read gives 0.
        got += static_cast<std::size_t>(n);
    }
    out.text.resize(got);
    return out;
}

#ifdef _WIN32

std::string SystemMessage(DWORD code) {
    // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the
    // cast below and the LocalFree. IGNORE_INSERTS is needed because no arguments are passed for
    // placeholders in a message.
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    // System messages usually end in a period and a line break, which would break up the text they
    // are put into.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' '))
        message.pop_back();
    return message;
}

struct HandleCloser {
    HANDLE h;
    ~HandleCloser() { CloseHandle(h); }
};

FileText Read(const std::string& path, std::size_t maxBytes, std::string_view what) {
    // Backup semantics open a folder too, so that it is named as one rather than "access denied".
    const HANDLE h =
        CreateFileW(utf8::ToUtf16<wchar_t>(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return Fail(missing ? Status::Missing : Status::Refused, what, path, SystemMessage(e));
    }
    // Created only once the handle is known to be valid; from here each return closes it.
    HandleCloser closer{h};
    switch (GetFileType(h)) {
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
    if (!GetFileInformationByHandle(h, &info))
        return Fail(Status::Refused, what, path, SystemMessage(GetLastError()));
    // A folder's handle also counts as FILE_TYPE_DISK, so the switch above lets it through.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Fail(Status::Refused, what, path, "it is a folder, not a regular file");
    const unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) return Fail(Status::Refused, what, path, TooLarge(maxBytes));

    return ReadAll(static_cast<std::size_t>(std::min<unsigned long long>(size, maxBytes)), maxBytes,
                   what, path, [h](char* buffer, std::size_t n, std::string* why) -> long long {
                       DWORD got = 0;
                       // ReadFile takes a 32-bit count. Without the cap a request of exactly 4 GiB
                       // would be cut to 0 and look like the end of the file.
                       const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
                       if (::ReadFile(h, buffer, ask, &got, nullptr)) return got;
                       *why = SystemMessage(GetLastError());
                       return -1;
                   });
}

#else

const char* Kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "it is a character device, not a regular file";
    if (S_ISBLK(mode)) return "it is a block device, not a regular file";
    if (S_ISDIR(mode)) return "it is a folder, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

FileText Read(const std::string& path, std::size_t maxBytes, std::string_view what) {
    // Without O_NONBLOCK opening a FIFO waits for a writer; regular files ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        return Fail(e == ENOENT ? Status::Missing : Status::Refused, what, path, std::strerror(e));
    }
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(Status::Refused, what, path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail(Status::Refused, what, path, Kind(st.st_mode));
    // Refuses a file known to be too large before any buffer is allocated; ReadAll still enforces
    // the limit on what is actually read.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        return Fail(Status::Refused, what, path, TooLarge(maxBytes));

    return ReadAll(static_cast<std::size_t>(st.st_size), maxBytes, what, path,
                   [fd](char* buffer, std::size_t n, std::string* why) -> long long {
                       for (;;) {
                           const ssize_t got = ::read(fd, buffer, n);
                           if (got >= 0) return got;
                           // EINTR means that a signal came before any byte was read, so the same
                           // request is repeated.
                           if (errno != EINTR) {
                               *why = std::strerror(errno);
                               return -1;
                           }
                       }
                   });
}

#endif

// Writes the lowest `digits` hex digits of value, highest first: 0x1B with 2 digits takes shift 4
// for '1', then shift 0 for 'B'.
void AppendEscape(std::string& out, unsigned value, int digits, const char* prefix) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string LastSystemError() {
#ifdef _WIN32
    return SystemMessage(GetLastError());
#else
    return std::strerror(errno);
#endif
}

FileText ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string_view what) {
    try {
        return Read(path, maxBytes, what);
    } catch (const std::bad_alloc&) {
        // Unwinding has freed the file's buffer by now, which leaves room for the short message.
        // If even that cannot be allocated, bad_alloc reaches the caller.
        return Fail(Status::Refused, what, path, "out of memory");
    }
}

// maxChars counts characters of the input, not of the output: an escape counts as one, as does a
// multibyte character.
std::string Excerpt(std::string_view text, std::size_t maxChars) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    for (std::size_t chars = 0; p < end; ++chars) {
        // Reached only while text remains, so a text of exactly maxChars gets no dots. With a
        // limit of 3, "abc" stays whole and "abcd" becomes "abc...".
        if (chars == maxChars) {
            out += "...";
            break;
        }
        // Next moves p on, so the start is kept to copy the character's own bytes or to show the
        // offending one.
        const auto* const start = p;
        const char32_t cp = utf8::Next(p, end);
        if (cp == utf8::kInvalid) {
            AppendEscape(out, *start, 2, "\\x");
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            AppendEscape(out, cp, 2, "\\x");
        } else if (cp >= 0x80 && cp <= 0x9F) {
            AppendEscape(out, cp, 4, "\\u");
        } else {
            out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        }
    }
    return out;
}

std::string Quote(std::string_view text, std::size_t maxChars) {
    return '"' + Excerpt(text, maxChars) + '"';
}

}  // namespace zel::input
