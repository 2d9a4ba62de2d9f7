// The conformance helpers fail where an object breaks the rule they promise to check.
#include "tests/module/ComChecks.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// An object on the stack that answers IUnknown only, and miscounts its references on demand.
class Miscounting final : public IUnknown {
  public:
    enum class Fault { None, ExtraOnSuccess, TakenOnRefusal, DroppedOnRefusal };
    explicit Miscounting(Fault fault) : fault_(fault) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppv = nullptr;
            if (fault_ == Fault::TakenOnRefusal) AddRef();
            if (fault_ == Fault::DroppedOnRefusal) Release();
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        if (fault_ == Fault::ExtraOnSuccess) AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }

  private:
    const Fault fault_;
    ULONG refs_ = 5;  // never reaches zero: the object is not freed by its count
};

TEST(CheckInterface, FailsWhenAQueryLeavesTheReferenceUnbalanced) {
    using Fault = Miscounting::Fault;
    struct Case {
        const char* what;
        Fault fault;
        REFIID iid;
        bool supported;
        bool fails;
    };
    const Case cases[] = {
        {"balanced answer", Fault::None, IID_IUnknown, true, false},
        {"balanced refusal", Fault::None, IID_IClassFactory, false, false},
        {"answer that keeps a second reference", Fault::ExtraOnSuccess, IID_IUnknown, true, true},
        {"refusal that takes a reference", Fault::TakenOnRefusal, IID_IClassFactory, false, true},
        {"refusal that drops a reference", Fault::DroppedOnRefusal, IID_IClassFactory, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Miscounting object(c.fault);
        if (c.fails)
            EXPECT_NONFATAL_FAILURE(check_interface(&object, c.iid, c.supported),
                                    "reference not balanced");
        else
            check_interface(&object, c.iid, c.supported);
    }
}

}  // namespace
