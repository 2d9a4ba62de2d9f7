// Process-local class objects, class creation and GUID text; the same cases run against the real
// component runtime on win32.
#include "platform/ZelHolders.h"
#include "tests/platform/LiveObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using OleString = std::basic_string<OLECHAR>;
using zel::ComPtr;

// Drives class registration, class creation and GUID text conversion through the COM calls
// themselves. A CountingFactory on the test's stack is registered for a class, and creation
// through the runtime reaches its CreateInstance, which hands out heap objects that count
// themselves in the factory's live counter. The tests then read refs, created and live to see what
// the runtime and its callers still hold. ClassObjectTest enters and leaves COM around each test,
// and a registration has to be revoked before its factory goes out of scope. The GUID text cases
// use no factory.
const CLSID kTestClass = {
    0x5A3E1C07, 0x2B4D, 0x4F1A, {0x9C, 0x11, 0xD2, 0x7E, 0x40, 0x8B, 0x66, 0x01}};
// A non-null pattern placed in an out pointer before a call that must fail, so that finding null
// afterwards proves the call cleared it.
void* const kPoison = reinterpret_cast<void*>(uintptr_t(0xDEADBEEF));

// A class factory that counts its references, creations and live products; it lives on the
// test's stack, so it never deletes itself.
class CountingFactory : public IClassFactory {
  public:
    // Starts at 1 for the test's own hold on the stack object, so a reading of 1 later means all
    // other references were given back.
    std::atomic<LONG> refs{1};
    std::atomic<LONG> created{0};
    // Each product holds a reference to this counter and lowers it in its destructor, so the
    // factory must outlive its products.
    std::atomic<LONG> live{0};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    // created goes up once aggregation is ruled out and before the interface is asked for, so a
    // creation that ends in E_NOINTERFACE is counted too.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        ++created;
        auto* p = new zel::testing::LiveObject<IUnknown>(live, IID_IUnknown);
        const HRESULT hr = p->QueryInterface(riid, ppv);
        // Gives up the reference the object was born with. After a successful query the caller's
        // reference keeps it alive; after a refused one this deletes it and live drops again.
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

class ClassObjectTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(ClassObjectTest, RegisteredFactoryServesCreationUntilRevoked) {
    CountingFactory factory;
    void* out = kPoison;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);

    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kTestClass, &factory, CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie));
    EXPECT_NE(0u, cookie);
    EXPECT_LT(1, factory.refs.load()) << "the runtime holds the class object while registered";

    {
        // The holders live in an inner block so that their references are gone before live is
        // checked for 0 and refs for 1.
        ComPtr<IUnknown> a, b;
        ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                         a.put_void()));
        ASSERT_EQ(S_OK,
                  CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IUnknown, b.put_void()));
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(2, factory.created.load());
        EXPECT_EQ(2, factory.live.load());

        ComPtr<IClassFactory> same;
        ASSERT_EQ(S_OK, CoGetClassObject(kTestClass, CLSCTX_INPROC_SERVER, nullptr,
                                         IID_IClassFactory, same.put_void()));
        EXPECT_EQ(static_cast<IClassFactory*>(&factory), same.get());

        out = kPoison;
        // The factory does make a third object here, but the object answers only IUnknown, so the
        // query fails and the factory's Release destroys it at once.
        EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IClassFactory, &out));
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(0, factory.live.load());

    ASSERT_EQ(S_OK, CoRevokeClassObject(cookie));
    EXPECT_EQ(1, factory.refs.load()) << "revoking gives back the runtime's references";
    out = kPoison;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_INVALIDARG, CoRevokeClassObject(cookie)) << "revoked twice";
}

TEST_F(ClassObjectTest, TableIsSafeUnderConcurrentRegistration) {
    constexpr int kThreads = 4, kRounds = 200;
    // One factory per thread, so each set of counters can be checked alone. They are declared
    // before the threads and outlive them because of the join below.
    CountingFactory factories[kThreads];
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            CLSID clsid = kTestClass;
            // Gives each thread its own class by changing the last byte to 0x10 through 0x13. The
            // threads then share the runtime's table but not an entry in it.
            clsid.Data4[7] = BYTE(0x10 + t);
            for (int i = 0; i < kRounds; ++i) {
                DWORD cookie = 0;
                ComPtr<IUnknown> obj;
                // The steps are chained with ||, so the first failure skips the rest of the round
                // and the round counts as one failure.
                if (FAILED(CoRegisterClassObject(clsid, &factories[t], CLSCTX_INPROC_SERVER,
                                                 REGCLS_MULTIPLEUSE, &cookie)) ||
                    FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                            obj.put_void())) ||
                    FAILED(CoRevokeClassObject(cookie)))
                    ++failures;
            }
            CoUninitialize();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    for (CountingFactory& f : factories) {
        EXPECT_EQ(kRounds, f.created.load());
        EXPECT_EQ(1, f.refs.load());
        EXPECT_EQ(0, f.live.load());
    }
}

TEST(GuidTextTest, StringFromGuidAndBack) {
    OLECHAR text[64];
    // 39 is 32 hex digits, 4 hyphens and 2 braces, which make 38 characters, plus the NUL. A
    // buffer of 38 is therefore one short and yields 0.
    EXPECT_EQ(39, StringFromGUID2(kTestClass, text, 64));
    EXPECT_EQ(OleString(OLESTR("{5A3E1C07-2B4D-4F1A-9C11-D27E408B6601}")), OleString(text));
    EXPECT_EQ(39, StringFromGUID2(kTestClass, text, 39)) << "exactly enough room";
    EXPECT_EQ(0, StringFromGUID2(kTestClass, text, 38));

    CLSID back = GUID_NULL;
    // text still has to hold the result of the 39-character call, so this also relies on the
    // refused call before it leaving the buffer alone.
    EXPECT_EQ(S_OK, CLSIDFromString(text, &back));
    EXPECT_EQ(kTestClass, back);
    back = GUID_NULL;
    EXPECT_EQ(S_OK, CLSIDFromString(OLESTR("{5a3e1c07-2b4d-4f1a-9c11-d27e408b6601}"), &back))
        << "lower case reads too";
    EXPECT_EQ(kTestClass, back);
}

TEST(GuidTextTest, MalformedTextIsRejected) {
    const OLECHAR* const bad[] = {
        OLESTR("{5A3E1C07-2B4D-4F1A-9C11-D27E408B660}"),    // a digit short
        OLESTR("{5A3E1C07-2B4D-4F1A-9C11-D27E408B66011}"),  // a digit long
        OLESTR("{5A3E1C07+2B4D-4F1A-9C11-D27E408B6601}"),   // wrong separator
        OLESTR("{5A3E1C07-2B4D-4F1A-9C11-D27E408B66G1}"),   // not hex
    };
    // The first two texts have 37 and 39 characters; the other two have the right 38 and must be
    // refused for their content.
    for (const OLECHAR* text : bad) {
        SCOPED_TRACE(testing::PrintToString(OleString(text).size()));
        CLSID out = kTestClass;
        EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(text, &out));
    }
}

}  // namespace
