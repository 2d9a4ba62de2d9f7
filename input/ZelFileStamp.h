// What the file system says about a file without reading it: which file it is, how large, and
// when it last changed. Two equal stamps of a settled file mean the same contents, so that what
// was made from the contents may be kept.
#pragma once

#include <cstdint>
#include <string>

namespace zel::input {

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

}  // namespace zel::input
