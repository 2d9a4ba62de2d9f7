// Error information: the error object a failing call leaves for its caller, one per thread.
#include "platform/ZelPlatform.h"

#include <atomic>
#include <new>

namespace {

// Carries error details from a failing call to its caller through a reference-counted object and a
// per-thread slot. The failing side gets an object from CreateErrorInfo, fills it through the
// setters and passes its IErrorInfo side to SetErrorInfo, which keeps a reference. GetErrorInfo
// then empties the slot and hands that reference to the reader. Strings are copied on the way in
// and on the way out, so neither side shares a buffer with the object.
BSTR CopyOrNull(const OLECHAR* text) {
    return text ? SysAllocString(text) : nullptr;
}

// Answers both halves: the creator fills it through ICreateErrorInfo, the reader reads it
// through IErrorInfo.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Both bases contain an IUnknown. Answering with the IErrorInfo one whichever interface is
        // asked keeps the object's COM identity a single pointer.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo)
            *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo)
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because refs_ no longer exists after the delete.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Copy(source_, out); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Copy(description_, out); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Copy(helpFile_, out); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
        if (!out) return E_INVALIDARG;
        *out = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        guid_ = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override { return Set(&source_, text); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override {
        return Set(&description_, text);
    }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override { return Set(&helpFile_, text); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
        helpContext_ = context;
        return S_OK;
    }

  private:
    // Private, so the object can only be destroyed through Release.
    ~ErrorObject() {
        SysFreeString(source_);
        SysFreeString(description_);
        SysFreeString(helpFile_);
    }
    static HRESULT Copy(BSTR text, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = CopyOrNull(text);
        // A null result is an error only when there was text to copy; a field never set reads as
        // null with S_OK.
        return text && !*out ? E_OUTOFMEMORY : S_OK;
    }
    static HRESULT Set(BSTR* field, const OLECHAR* text) {
        // Copied before the old string is freed, so a failed allocation leaves the field as it
        // was.
        BSTR copy = CopyOrNull(text);
        if (text && !copy) return E_OUTOFMEMORY;
        SysFreeString(*field);
        *field = copy;
        return S_OK;
    }

    // Starts at 1: that reference belongs to the caller of CreateErrorInfo.
    std::atomic<ULONG> refs_{1};
    GUID guid_ = GUID_NULL;
    BSTR source_ = nullptr;
    BSTR description_ = nullptr;
    BSTR helpFile_ = nullptr;
    DWORD helpContext_ = 0;
};

// The thread's error object, released when the thread ends.
struct ThreadError {
    IErrorInfo* info = nullptr;
    ~ThreadError() {
        if (info) info->Release();
    }
};
thread_local ThreadError t_error;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    ErrorObject* object = new (std::nothrow) ErrorObject;
    *pperrinfo = object;
    return object ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
    // Comes before the release of the old object, because setting the object already in the slot
    // could otherwise destroy it.
    if (perrinfo) perrinfo->AddRef();
    if (IErrorInfo* old = t_error.info) old->Release();
    t_error.info = perrinfo;
    return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = t_error.info;
    // Cleared without a Release, since the slot's reference now belongs to the caller. A second
    // call in a row therefore gets null and S_FALSE.
    t_error.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}
