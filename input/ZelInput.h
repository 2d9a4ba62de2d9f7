// Text that comes from outside the program (settings, cell files) is read as hostile: files only
// when they are regular files of a bounded size, so that a device cannot fill the memory and a
// FIFO cannot block the reader, and only short escaped excerpts of it go into messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::input {

struct FileText {
    enum class Status { Read, Missing, Refused } status = Status::Refused;
    std::string text;  // Read: the whole file
    std::string why;   // Missing, Refused: "cannot read <what> "<path>": <reason>"
};

// The whole of the file at path (UTF-8) if it is a regular file of at most maxBytes. `what`
// names the file in the message ("the settings file").
FileText ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string_view what);

// The system's text for the failure of the call just made: errno natively, GetLastError() on
// Windows.
std::string LastSystemError();

// At most maxChars characters of text for a message, with control characters and bytes that
// are not UTF-8 written as escapes (so that a NUL cannot cut the message short), and "..." when
// it was cut. Quote puts it in double quotes.
std::string Excerpt(std::string_view text, std::size_t maxChars = 40);
std::string Quote(std::string_view text, std::size_t maxChars = 40);

}  // namespace zel::input
