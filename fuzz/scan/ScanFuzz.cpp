// Random text against every pattern the decoders use and a few that reach the other directives:
// the reader must give what the C library's sscanf gives on the same ASCII text, through Scan and
// through ScanPattern, and so must the decoders' one-pass reader on their record patterns
// wherever it takes the text; also when the text ends before its last character, and on the same
// text as bytes.
#include "tests/scan/ScanOracle.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// The seeds pick their pattern by its place: new ones go at the end.
const char* const kPatterns[] = {
    // The decoders'; those behind the header are their record patterns, which the one-pass
    // reader runs too.
    "-noelts,all,mark,cc %d,%d,%lu,%lu",
    "%lx;%lx;%lu;%hu\t%n",
    "%lx;%lx;%f;%hu\t%n",
    "%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;%99[^;];%lu\t%n",
    "%c;%hu;%lx;%lx;%f;%lx;%lx;%f;%99[^;];%lu\t%n",
    "%c;%hu;%lx;%lx;%lu;%lx;%lx;%lu;;%lu\t%n",
    "%c;%hu;%lx;%lx;%f;%lx;%lx;%f;;%lu\t%n",
    "%99[^;];%99[^;];%99[^;];%99[^;];%d;%d;%u\t%n",
    "%99[^;];%99[^;];%d;%d;%u\t%n",
    // Every conversion with a %n behind it, widths, sets, %%, suppression.
    "%f%n %f%n",
    "%3f%n%2f%n%5f%n",
    "%d%n%u%n%x%n",
    "%hd%n%hu%n%hx%n%ld%n",
    "%2d%3u%1lx%4lx%n",
    "%5c%n%[a-f0-9]%n",
    "%3[^-]%n%[]x-]%n",
    " %% %*d%n%c",
    "%*f%*[^;];%*x%n",
    // Longer than the part of a pattern that Scan parses at a time.
    "%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%*c%d;%n%f",
};

[[noreturn]] void Mismatch(const char* pattern, const std::string& text, const std::string& ours,
                           const std::string& theirs, const char* what) {
    std::fprintf(stderr, "%s differs for pattern \"%s\" on text", what, pattern);
    for (unsigned char c : text) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n  reader:  %s\n  sscanf:  %s\n", ours.c_str(), theirs.c_str());
    std::abort();
}

void Compare(const char* pattern, bool record, const std::string& ascii, size_t length) {
    using namespace zel::scantest;
    const Text text = Widen(ascii);
    const OLECHAR* end = text.data() + length;
    const std::string reference = ScanWithCLibrary(ascii.substr(0, length), pattern);
    const std::string ours = ScanWithReader(text.data(), end, pattern);
    if (ours != reference) Mismatch(pattern, ascii.substr(0, length), ours, reference, "Scan");
    const std::string parsed = ScanWithReader(text.data(), end, pattern, true);
    if (parsed != reference) {
        Mismatch(pattern, ascii.substr(0, length), parsed, reference, "ScanPattern");
    }
    // The same text as bytes, as a search reads an ASCII answer.
    const char* bytesEnd = ascii.data() + length;
    const std::string bytes = ScanWithReader(ascii.data(), bytesEnd, pattern, true);
    if (bytes != reference) Mismatch(pattern, ascii.substr(0, length), bytes, reference, "bytes");
    if (!record) return;
    const std::optional<std::string> usual = ScanUsually(text.data(), end, pattern);
    if (usual && *usual != reference) {
        Mismatch(pattern, ascii.substr(0, length), *usual, reference, "UsualFields");
    }
    if (ScanUsually(ascii.data(), bytesEnd, pattern) != usual) {
        Mismatch(pattern, ascii.substr(0, length), "(differs)", usual.value_or("(declined)"),
                 "UsualFields on bytes");
    }
}

// An unbounded %[ writes as many characters as the text holds, so its text must fit a slot.
bool WritesUnbounded(const char* pattern) {
    for (const auto& c : zel::scantest::ConversionsOf(pattern))
        if (c.letter == '[' && c.width == 0) return true;
    return false;
}

bool HasNanChars(const std::string& text) {
    for (size_t i = 0; i + 3 < text.size(); ++i) {
        if ((text[i] | 0x20) == 'n' && (text[i + 1] | 0x20) == 'a' && (text[i + 2] | 0x20) == 'n' &&
            text[i + 3] == '(') {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t which = data[0] % (sizeof kPatterns / sizeof *kPatterns);
    const char* pattern = kPatterns[which];
    const bool record = which >= 1 && which <= 8;
    std::string ascii;
    for (size_t i = 1; i < size; ++i) ascii += static_cast<char>(data[i] & 0x7F);
    if (WritesUnbounded(pattern) && ascii.size() >= zel::scantest::kSlotChars)
        ascii.resize(zel::scantest::kSlotChars - 1);
    // The reader consumes a complete nan(n-chars) as the standard asks; glibc stops after "nan".
    if (HasNanChars(ascii)) return 0;
    Compare(pattern, record, ascii, ascii.size());
    Compare(pattern, record, ascii, ascii.size() / 2);
    return 0;
}
