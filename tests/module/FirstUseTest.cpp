// The first creation of a class object, which happens once per class and process: under
// contention, and when memory runs out. Each test is the first to ask for its class.
#include "platform/ZelPlatformTesting.h"
#include "service/types/ZelIOSystem.h"
#include "tests/module/ComChecks.h"
#include "tests/module/ModuleExports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <latch>
#include <new>
#include <thread>
#include <vector>

namespace {

// When set, the n-th allocation of this process from now fails (1 is the next one). Reaches the
// module's allocations where the module shares this program's allocator.
std::atomic<int> g_failAllocation{0};

}  // namespace

// Every form is replaced, so that allocation and release always pair up (sanitizers replace the
// forms a program leaves alone).
void* operator new(std::size_t size) {
    if (g_failAllocation.load() > 0 && g_failAllocation.fetch_sub(1) == 1) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
// The compiler cannot see that these pair with the replacements above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using zel::ComPtr;
using zeltest::kPoison;

class FirstUse : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { exports = zeltest::LoadModuleExports(ZEL_IOSYSTEM_MODULE); }
    void SetUp() override { ASSERT_NE(exports.DllGetClassObject, nullptr); }
    void TearDown() override { EXPECT_EQ(exports.DllCanUnloadNow(), S_OK); }
    static zeltest::ModuleExports exports;
};
zeltest::ModuleExports FirstUse::exports;

TEST_F(FirstUse, ThreadsAskingAtOnceGetOneClassObject) {
    constexpr int kThreads = 8;
    std::vector<IUnknown*> got(kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = exports.DllGetClassObject(CLSID_ZelIOSystem, IID_IUnknown,
                                                   reinterpret_cast<void**>(&got[i]));
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], S_OK);
        EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(exports.DllCanUnloadNow(), S_FALSE);
    for (IUnknown* p : got)
        if (p) p->Release();
    // The class table's own reference is all that is left.
    ComPtr<IUnknown> again;
    ASSERT_EQ(exports.DllGetClassObject(CLSID_ZelIOSystem, IID_IUnknown, again.put_void()), S_OK);
    EXPECT_EQ(again.get(), got[0]);
    EXPECT_EQ(zeltest::RefCount(again.get()), 2u);
}

// The allocation of the class object, of an object and of an aggregate fails: the call reports
// E_OUTOFMEMORY, hands out nothing and keeps no lock; the next attempt starts from scratch. (The
// allocations after the first are the platform's locks, whose initialisation cannot fail.)
TEST_F(FirstUse, LackOfMemoryLeavesNothingBehind) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "the win32 module has its own allocator";
    zeltest::SentinelOuter outer;
    ComPtr<IClassFactory> factory;
    const struct {
        const char* what;
        std::function<HRESULT(void**)> create;
    } creations[] = {
        {"class object",
         [](void** out) {
             return exports.DllGetClassObject(CLSID_ZelIOSystem2, IID_IClassFactory, out);
         }},
        {"plain object",
         [&](void** out) { return factory->CreateInstance(nullptr, IID_IZelIOSystem, out); }},
        {"aggregate",
         [&](void** out) { return factory->CreateInstance(&outer, IID_IUnknown, out); }},
    };
    for (const auto& c : creations) {
        SCOPED_TRACE(c.what);
        const bool lockedBefore = exports.DllCanUnloadNow() == S_FALSE;
        void* out = kPoison;
        g_failAllocation = 1;
        EXPECT_EQ(c.create(&out), E_OUTOFMEMORY);
        g_failAllocation = 0;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(exports.DllCanUnloadNow() == S_FALSE, lockedBefore)
            << "the failed call left a lock";
        EXPECT_EQ(outer.refs, 1);

        ComPtr<IUnknown> made;
        ASSERT_EQ(c.create(made.put_void()), S_OK);
        if (!factory) made.As(IID_IClassFactory, &factory);
    }
    factory.reset();
}

}  // namespace
