// Shared by the per-system files of platform/ZelFiles.h: the messages of a refused read and the
// loop that reads a file to its end within the limit.
#pragma once

#include "platform/ZelFiles.h"

#include <algorithm>

namespace zel::os::detail {

using Status = FileText::Status;

FileText Fail(Status status, std::string_view what, const std::string& path,
              std::string_view reason);
std::string TooLarge(std::size_t maxBytes);

// The system's part of ReadRegularFile: opens, checks and reads the file (posix/, win32/).
FileText Read(const std::string& path, std::size_t maxBytes, std::string_view what);

// Reads on until the end of the file, but never more than one byte past the limit: the size
// is only a hint (files in /proc say 0, a file may grow meanwhile). readSome(buffer, n, why)
// gives the bytes read, 0 at the end, or -1 with the reason.
template <class ReadSome>
FileText ReadAll(std::size_t sizeHint, std::size_t maxBytes, std::string_view what,
                 const std::string& path, ReadSome readSome) {
    FileText out;
    out.status = Status::Read;
    out.text.resize(std::min(sizeHint, maxBytes) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.text.size()) {
            if (got > maxBytes) return Fail(Status::Refused, what, path, TooLarge(maxBytes));
            out.text.resize(std::min(got + 4096, maxBytes + 1));
        }
        std::string why;
        const long long n = readSome(out.text.data() + got, out.text.size() - got, &why);
        if (n < 0) return Fail(Status::Refused, what, path, why);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.text.resize(got);
    return out;
}

}  // namespace zel::os::detail
