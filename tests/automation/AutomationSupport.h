// Helpers of the automation tests: arguments as automation clients pass them, the error object a
// failing call leaves, and the records of a collection.
#pragma once

#include "automation/ZelAutomation.h"
#include "platform/ZelHolders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace zeltest::automation {

// A by-value argument that owns what it holds until the end of the full expression.
struct Arg {
    zel::Variant v;
    operator VARIANT() const { return *v.get(); }
};

Arg Missing();               // an optional argument left out
Arg Text(const char* utf8);  // VT_BSTR
Arg Number(LONG n);          // VT_I4
Arg Double(double d);        // VT_R8
Arg Object(IUnknown* p);     // VT_UNKNOWN, with a reference of its own

// Suites over the real connection component, registered in this process with settings of its
// own and the controllers named ("name=endpoint;...", as ZELIO_CONTROLLERS takes them).
class ConnectorSuite : public ::testing::Test {
  protected:
    static void RegisterConnector(const std::string& controllers);
    static void RevokeConnector();
    // A root object bound to url.
    static zel::ComPtr<IZelAutoSystem> Bound(const char* url);
    static VARIANT_BOOL Wait(IZelAutoSystem* io, LONG ms);
};

// A callback object that lives on a test's stack: refs counts the references the object model
// holds beyond the test's own.
class TestCallback : public zel::Dual<IZelAutoCallback, IID_IZelAutoCallback> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    std::atomic<ULONG> refs{1};
};

// The description of the thread's error object (taken, and so cleared); checks that it names
// iid and the source "ZelIOSystem". "" when there is none.
std::string RaisedText(REFIID iid);

// The name of the record object a variant holds (any kind).
std::string RecordName(const VARIANT& v);
// The names of a collection's records, through its enumerator.
std::vector<std::string> Names(IZelAutoCollection* c);
// The name of c's item index; "" when get_Item fails.
std::string ItemName(IZelAutoCollection* c, const VARIANT& index);

template <class I>
zel::ComPtr<I> Item(IZelAutoCollection* c, LONG index, REFIID iid) {
    zel::ComPtr<ZelDual> item;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = index;
    zel::ComPtr<I> out;
    if (SUCCEEDED(c->get_Item(v, item.put())) && item) item->QueryInterface(iid, out.put_void());
    return out;
}

}  // namespace zeltest::automation
