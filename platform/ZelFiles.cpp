/*
 * Runs the per-system Read, turning memory exhaustion into a Refused result, and words the failure
 * messages.
 */
#include "platform/ZelFileRead.h"

#include <new>

namespace zel::os {

namespace detail {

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
    // Gives only the limit: ReadAll stops one byte past it, so the real size stays unknown.
    return "it is larger than " + std::to_string(maxBytes) + " bytes";
}

}  // namespace detail

FileText ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string_view what) {
    try {
        return detail::Read(path, maxBytes, what);
    } catch (const std::bad_alloc&) {
        // Unwinding has freed the read buffer before this message allocates.
        return detail::Fail(detail::Status::Refused, what, path, "out of memory");
    }
}

std::string LastSystemError() {
    // Call it before another system call can overwrite the code.
    return SystemMessage(LastErrorCode());
}

}  // namespace zel::os
