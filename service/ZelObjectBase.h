// The error text of an object: a message followed by a trace of reporting sites, guarded by one
// lock so that a reader never sees a message without its first trace entry.
#pragma once

#include "platform/ZelHolders.h"

#include <cstdarg>

#include "service/ZelIOSystemSites.h"
#include "service/types/ZelIOSystem.h"

class CZelObjectBase {
public:
    CZelObjectBase() noexcept;
    virtual ~CZelObjectBase();
    CZelObjectBase(const CZelObjectBase&) = delete;
    CZelObjectBase& operator=(const CZelObjectBase&) = delete;

    // A new copy of the text (up to its first NUL), or a null string when there is none.
    virtual HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* out);
    // Replaces the text by a copy of text (up to its first NUL); null clears it.
    virtual HRESULT STDMETHODCALLTYPE SetErrorText(const OLECHAR* text);

    // The four reporting routines. unit is the name the trace entry shows.
    HRESULT ReportError(HRESULT hr, const OLECHAR* unit, int line, const OLECHAR* format, ...) noexcept;
    HRESULT ReportControllerError(const ZelOutParams& out, const OLECHAR* unit, int line) noexcept;
    void ReportConnectionError(IUnknown* connection, const OLECHAR* unit, int line) noexcept;
    void AppendTrace(const OLECHAR* unit, int line) noexcept;

    // The same routines at a site of the unit's table: its message, its line, the unit's name.
    HRESULT Report(HRESULT hr, zel::Site site, ...) noexcept;
    HRESULT ReportController(const ZelOutParams& out, zel::Site site) noexcept;
    void ReportConnection(IUnknown* connection, zel::Site site) noexcept;
    void Append(zel::Site site) noexcept;

private:
    HRESULT ReportErrorV(HRESULT hr, const OLECHAR* unit, int line, const OLECHAR* format,
                         va_list args) noexcept;

    BSTR errorText_ = nullptr;  // owned; null until the first report
    CRITICAL_SECTION errorLock_;
};

// Brings the error text to the interfaces: one GetErrorText serves its own slot,
// IZelHelperBase::GetLastErrorInfo and IZelBase::GetErrorText.
class CZelHelperBase : public CZelObjectBase, public IZelHelperBase, public IZelBase {
public:
    HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* out) override;
    HRESULT STDMETHODCALLTYPE GetLastErrorInfo(BSTR* pErrorText) override;
    HRESULT STDMETHODCALLTYPE SetLastErrorInfo(VARIANT* pData) override;
};
