// The error text of an object: a message followed by a trace of reporting sites, guarded by one
// lock so that a reader never sees a message without its first trace entry.
#pragma once

#include "platform/ZelHolders.h"

#include <cstdarg>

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
    HRESULT ReportError(HRESULT hr, const OLECHAR* unit, int line, const OLECHAR* format,
                        ...) noexcept;
    HRESULT ReportControllerError(const ZelOutParams& out, const OLECHAR* unit, int line) noexcept;
    void ReportConnectionError(IUnknown* connection, const OLECHAR* unit, int line) noexcept;
    void AppendTrace(const OLECHAR* unit, int line) noexcept;

    // The same routines at a site of a unit's table (errors/ZelSiteTable.h): its message, its
    // line, the unit's name.
    template <class Site>
    HRESULT Report(HRESULT hr, Site site, ...) noexcept {
        va_list args;
        va_start(args, site);
        ReportErrorV(hr, SiteUnit(site), SiteLine(site), SiteMessage(site), args);
        va_end(args);
        return hr;
    }
    template <class Site>
    HRESULT ReportController(const ZelOutParams& out, Site site) noexcept {
        return ReportControllerError(out, SiteUnit(site), SiteLine(site));
    }
    template <class Site>
    void ReportConnection(IUnknown* connection, Site site) noexcept {
        ReportConnectionError(connection, SiteUnit(site), SiteLine(site));
    }
    template <class Site>
    void Append(Site site) noexcept {
        AppendTrace(SiteUnit(site), SiteLine(site));
    }

  private:
    HRESULT ReportErrorV(HRESULT hr, const OLECHAR* unit, int line, const OLECHAR* format,
                         va_list args) noexcept;

    zel::Bstr errorText_;  // null until the first report
    CRITICAL_SECTION errorLock_;
};
