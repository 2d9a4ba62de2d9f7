// A caller's completion callback that records every ZelOutParams it receives. It lives on the
// test's stack or in a fixture; the server never takes a reference of its own.
//
//   zeltest::FakeCallback callback;
//   ZelInParams rip = callback.Params(Sync, 42);
//   object->Reconfigure(&rip);
//   EXPECT_EQ(callback.Last().status, E_ABORT);
#pragma once

#include "service/types/ZelIOSystem.h"
#include "tests/support/TestText.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zeltest {

struct Notification {
    HRESULT status = S_OK;
    VARTYPE vt = VT_EMPTY;
    std::optional<std::string> text;  // data's string when vt is VT_BSTR (nullopt: null BSTR)
    ULONG userDef = 0;
    ULONG reserved = 0;
};

class FakeCallback final : public IZelCallback {
  public:
    FakeCallback() = default;
    FakeCallback(const FakeCallback&) = delete;
    FakeCallback& operator=(const FakeCallback&) = delete;
    virtual ~FakeCallback() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE OnResult(ZelOutParams* pResult) override;

    // Request parameters naming this callback under IID_IZelCallback.
    ZelInParams Params(ZelCallType callType = Sync, ULONG userDef = 0);
    // What OnResult returns (the server ignores it).
    void ReturnFromOnResult(HRESULT hr) { result_ = hr; }

    std::vector<Notification> Notifications() const;
    std::size_t Count() const;
    Notification Last() const;  // a default record when there was none
    LONG References() const { return refs_.load(); }

  private:
    mutable std::mutex lock_;
    std::vector<Notification> received_;
    std::atomic<LONG> refs_{1};
    std::atomic<HRESULT> result_{S_OK};
};

}  // namespace zeltest
