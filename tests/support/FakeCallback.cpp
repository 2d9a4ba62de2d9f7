/*
 * Stands in for a caller's completion object, turning each result it is given into a Notification
 * that tests read back as copies. One mutex guards the record list, so results may arrive on
 * another thread while a test reads.
 */
#include "tests/support/FakeCallback.h"

namespace zeltest {

HRESULT FakeCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IZelCallback))
        return E_NOINTERFACE;
    *ppv = static_cast<IZelCallback*>(this);
    AddRef();
    return S_OK;
}

HRESULT FakeCallback::OnResult(ZelOutParams* pResult) {
    Notification n;
    // A null result is still recorded, as a default Notification, so Count() reflects every
    // completed call to OnResult.
    if (pResult) {
        n.status = pResult->status;
        n.vt = pResult->data.vt;
        if (n.vt == VT_BSTR && pResult->data.bstrVal) n.text = Utf8(pResult->data.bstrVal);
        n.userDef = pResult->userDef;
        n.reserved = pResult->reserved;
    }
    std::lock_guard<std::mutex> g(lock_);
    received_.push_back(n);
    return result_.load();
}

ZelInParams FakeCallback::Params(ZelCallType callType, ULONG userDef) {
    ZelInParams rip{};
    rip.riid = &IID_IZelCallback;
    // No reference is taken for this pointer, so the callback must outlive any request that uses
    // these parameters.
    rip.pCallback = static_cast<IZelCallback*>(this);
    rip.callType = callType;
    rip.userDef = userDef;
    return rip;
}

std::vector<Notification> FakeCallback::Notifications() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

std::size_t FakeCallback::Count() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_.size();
}

Notification FakeCallback::Last() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_.empty() ? Notification{} : received_.back();
}

}  // namespace zeltest
