// wsprintfW/wvsprintfW with the Windows rules: wide %s, l meaning 32 bits, a 1024-character buffer.
#include "platform/ZelPlatform.h"

#include <cstdint>
#include <type_traits>

namespace {

constexpr int kLimit = 1024;  // characters including the NUL, as the Windows functions allow

// Appends to the caller's buffer and stops, quietly, at the limit. Like the Windows function, an
// output that reaches the limit (1023 characters, whole or cut) reports the limit itself, 1024,
// as its length.
class Output {
  public:
    explicit Output(LPWSTR buffer) : buf_(buffer) {}
    void Put(OLECHAR c) {
        if (n_ < kLimit - 1) buf_[n_++] = c;
    }
    void Repeat(OLECHAR c, int count) {
        for (int i = 0; i < count; ++i) Put(c);
    }
    bool Full() const { return n_ == kLimit - 1; }
    int Finish() {
        buf_[n_] = 0;
        return Full() ? kLimit : n_;
    }

  private:
    LPWSTR buf_;
    int n_ = 0;
};

struct Spec {
    bool left = false, zero = false, alt = false;
    int width = 0;
    int precision = -1;
};

int ReadNumber(LPCWSTR& f) {
    int v = 0;
    while (*f >= u'0' && *f <= u'9') {
        if (v < kLimit) v = v * 10 + (*f - u'0');
        ++f;
    }
    return v;
}

// Writes body[0..n) padded to the width; zero padding goes between the prefix and the digits.
void Emit(Output& out, const Spec& s, const OLECHAR* prefix, int nPrefix, const OLECHAR* body,
          int n, bool zeroPadAllowed) {
    const int pad = s.width > nPrefix + n ? s.width - nPrefix - n : 0;
    const bool zeros = s.zero && !s.left && zeroPadAllowed;
    if (!s.left && !zeros) out.Repeat(u' ', pad);
    for (int i = 0; i < nPrefix; ++i) out.Put(prefix[i]);
    if (zeros) out.Repeat(u'0', pad);
    for (int i = 0; i < n; ++i) out.Put(body[i]);
    if (s.left) out.Repeat(u' ', pad);
}

void EmitNumber(Output& out, const Spec& s, uint32_t magnitude, bool negative, unsigned base,
                bool upper) {
    OLECHAR digits[40];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint32_t v = magnitude; v != 0; v /= base) digits[n++] = OLECHAR(set[v % base]);
    if (n == 0 && s.precision != 0) digits[n++] = u'0';
    const int minDigits = s.precision > n ? (s.precision < 32 ? s.precision : 32) : n;
    OLECHAR body[40];
    int len = 0;
    for (int i = n; i < minDigits; ++i) body[len++] = u'0';
    while (n > 0) body[len++] = digits[--n];

    OLECHAR prefix[2];
    int nPrefix = 0;
    if (negative) {
        prefix[nPrefix++] = u'-';
    } else if (s.alt && base == 16 && magnitude != 0) {
        prefix[nPrefix++] = u'0';
        prefix[nPrefix++] = upper ? u'X' : u'x';
    }
    Emit(out, s, prefix, nPrefix, body, len, s.precision < 0);
}

// Narrow text is widened byte by byte, which is exact for the ASCII the code passes.
template <class Char>
void EmitText(Output& out, const Spec& s, const Char* text, const Char* ifNull) {
    if (!text) text = ifNull;
    OLECHAR wide[kLimit];
    int n = 0;
    while (text[n] && (s.precision < 0 || n < s.precision) && n < kLimit) {
        wide[n] = OLECHAR(std::make_unsigned_t<Char>(text[n]));
        ++n;
    }
    Emit(out, s, nullptr, 0, wide, n, true);
}

}  // namespace

extern "C" {

int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
    if (!buffer) return -1;
    Output out(buffer);
    if (!format) return out.Finish();
    for (LPCWSTR f = format; *f && !out.Full(); ++f) {
        if (*f != u'%') {
            out.Put(*f);
            continue;
        }
        ++f;
        if (*f == u'%') {
            out.Put(u'%');
            continue;
        }
        Spec s;
        for (;; ++f) {
            if (*f == u'-')
                s.left = true;
            else if (*f == u'0')
                s.zero = true;
            else if (*f == u'#')
                s.alt = true;
            else
                break;
        }
        s.width = ReadNumber(f);
        if (*f == u'.') {
            ++f;
            s.precision = ReadNumber(f);
        }
        // l changes nothing (LONG is 32 bits); h makes %s and %c narrow text and leaves numbers
        // whole, as the Windows function does.
        bool narrow = false;
        if (*f == u'l') {
            ++f;
        } else if (*f == u'h') {
            narrow = true;
            ++f;
        }
        switch (*f) {
            case u'd':
            case u'i': {
                const int32_t v = va_arg(args, int32_t);
                const uint32_t m = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
                EmitNumber(out, s, m, v < 0, 10, false);
                break;
            }
            case u'u':
            case u'x':
            case u'X': {
                const uint32_t v = va_arg(args, uint32_t);
                EmitNumber(out, s, v, false, *f == u'u' ? 10 : 16, *f == u'X');
                break;
            }
            case u'c': {
                const int v = va_arg(args, int);
                const OLECHAR c = narrow ? OLECHAR(BYTE(v)) : OLECHAR(v);
                Emit(out, s, nullptr, 0, &c, 1, true);
                break;
            }
            case u's':
                if (narrow)
                    EmitText(out, s, va_arg(args, const char*), "(null)");
                else
                    EmitText(out, s, va_arg(args, LPCWSTR), OLESTR("(null)"));
                break;
            case 0:
                --f;  // a lone '%' at the end: the loop stops on the NUL
                break;
            default:
                out.Put(*f);  // an unknown directive shows its letter
                break;
        }
    }
    return out.Finish();
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const int n = wvsprintfW(buffer, format, args);
    va_end(args);
    return n;
}

}  // extern "C"
