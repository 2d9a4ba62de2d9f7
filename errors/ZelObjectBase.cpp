// The error text and its reporting routines.
//
// Lack of memory inside the reporting routines gives no result code (they return the caller's
// code, or nothing). A routine that replaces the text leaves it null when the new text cannot be
// made: no text at all is honest, a stale one from an earlier failure would point elsewhere.
// AppendTrace leaves the text as it was, which is still a whole message with its entries.
#include "errors/ZelObjectBase.h"

#include <string_view>
#include <utility>

namespace {

using Text = std::basic_string_view<OLECHAR>;

// wsprintf writes at most this many characters, the NUL included.
constexpr int kMessageChars = 1024;
constexpr int kEntryChars = 200;

Text View(const OLECHAR* s) noexcept {
    return s ? Text(s) : Text();
}

// A BSTR's text up to its first NUL (connection texts may carry one inside).
Text View(BSTR s, UINT chars) noexcept {
    if (!s) return Text();
    const OLECHAR* nul = std::char_traits<OLECHAR>::find(s, chars, 0);
    return Text(s, nul ? static_cast<std::size_t>(nul - s) : chars);
}

Text ViewBstr(BSTR s) noexcept {
    return View(s, SysStringLen(s));
}

// head followed by tail in one new string; null when memory runs out.
zel::Bstr Join(Text head, Text tail) noexcept {
    const UINT n = static_cast<UINT>(head.size() + tail.size());
    zel::Bstr s(SysAllocStringLen(nullptr, n));
    if (!s) return s;
    std::char_traits<OLECHAR>::copy(s.get(), head.data(), head.size());
    std::char_traits<OLECHAR>::copy(s.get() + head.size(), tail.data(), tail.size());
    s.get()[n] = 0;
    return s;
}

// "%s[%d]; ", the trace entry that the three routines other than ReportError append.
void FormatEntry(OLECHAR (&entry)[kEntryChars], const OLECHAR* unit, int line) noexcept {
    wsprintfW(entry, OLESTR("%s[%d]; "), unit, line);
}

// The lock of the error text for one scope.
class Locked {
  public:
    explicit Locked(CRITICAL_SECTION& cs) noexcept : cs_(cs) { EnterCriticalSection(&cs_); }
    ~Locked() { LeaveCriticalSection(&cs_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    CRITICAL_SECTION& cs_;
};

}  // namespace

CZelObjectBase::CZelObjectBase() noexcept {
    InitializeCriticalSection(&errorLock_);
}

CZelObjectBase::~CZelObjectBase() {
    DeleteCriticalSection(&errorLock_);
}

HRESULT CZelObjectBase::GetErrorText(BSTR* out) {
    if (!out) return E_POINTER;
    Locked lock(errorLock_);
    *out = nullptr;
    if (!errorText_) return S_OK;
    const Text text = ViewBstr(errorText_.get());
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CZelObjectBase::SetErrorText(const OLECHAR* text) {
    Locked lock(errorLock_);
    if (text == errorText_.get()) return S_OK;
    zel::Bstr copy = zel::Bstr::Copy(text);
    if (text && !copy) return E_OUTOFMEMORY;
    errorText_ = std::move(copy);
    return S_OK;
}

HRESULT CZelObjectBase::ReportError(HRESULT hr, const OLECHAR* unit, int line,
                                    const OLECHAR* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    ReportErrorV(hr, unit, line, format, args);
    va_end(args);
    return hr;
}

HRESULT CZelObjectBase::ReportErrorV(HRESULT hr, const OLECHAR* unit, int line,
                                     const OLECHAR* format, va_list args) noexcept {
    OLECHAR message[kMessageChars];
    message[0] = 0;
    if (format) wvsprintfW(message, format, args);
    OLECHAR entry[kMessageChars];
    Locked lock(errorLock_);
    wsprintfW(entry, OLESTR(":%s[%d]; "), unit, line);
    errorText_ = Join(View(message), View(entry));
    return hr;
}

HRESULT CZelObjectBase::ReportControllerError(const ZelOutParams& out, const OLECHAR* unit,
                                              int line) noexcept {
    if (SUCCEEDED(out.status)) return out.status;
    const Text text = out.data.vt == VT_BSTR
                          ? ViewBstr(out.data.bstrVal)
                          : View(OLESTR("Controller error, no errinfo available; "));
    OLECHAR entry[kEntryChars];
    FormatEntry(entry, unit, line);
    Locked lock(errorLock_);
    errorText_ = Join(text, View(entry));
    return out.status;
}

void CZelObjectBase::ReportConnectionError(IUnknown* connection, const OLECHAR* unit,
                                           int line) noexcept {
    // The connection's text is fetched before the lock is taken: a connection that is slow to
    // answer, or that calls back into this object, must not hold up every other reporter.
    zel::ComPtr<IZelBase> source;
    zel::Bstr text;
    if (connection && SUCCEEDED(connection->QueryInterface(IID_IZelBase, source.put_void())) &&
        source) {
        source->GetErrorText(text.put());
    }
    OLECHAR entry[kEntryChars];
    FormatEntry(entry, unit, line);
    Locked lock(errorLock_);
    errorText_ = Join(ViewBstr(text.get()), View(entry));
}

void CZelObjectBase::AppendTrace(const OLECHAR* unit, int line) noexcept {
    OLECHAR entry[kEntryChars];
    FormatEntry(entry, unit, line);
    Locked lock(errorLock_);
    if (zel::Bstr joined = Join(ViewBstr(errorText_.get()), View(entry))) {
        errorText_ = std::move(joined);
    }
}
