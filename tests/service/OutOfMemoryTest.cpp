// Lack of memory at every allocation of an operation: the result is the operation's own or
// E_OUTOFMEMORY, nothing escapes, and no string is left behind.
#include "platform/ZelPlatformTesting.h"
#include "tests/support/ServiceFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using zeltest::FakeCallback;

class OutOfMemory : public zeltest::ServiceTest {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the base SetUp does not run in a skipped test.
        // GoogleTest still calls TearDown afterwards, which is why TearDown tests the same switch
        // before it calls its base.
        if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "needs the allocation-failure switch";
        ServiceTest::SetUp();
    }
    void TearDown() override {
        // Disarmed first, so that the base TearDown cannot run into a failure left armed by the
        // test.
        zel::testing::FailAllocation(0);
        if (zel::testing::kPlatformHooks) ServiceTest::TearDown();
    }
};

// Repeats each operation with the failure armed at n = 1, 2, 3 and so on, so that it moves one
// allocation further through the request each round.
TEST_F(OutOfMemory, EveryAllocationOfARequest) {
    struct Case {
        const char* label;
        std::function<void(zeltest::FakeConnection&)> script;
        std::function<HRESULT(IZelIOSystem*, ZelInParams*)> op;
        HRESULT hr;  // without a failing allocation
    };
    const Case cases[] = {
        {"accepted", [](auto& f) { f.Answer(S_OK); },
         [](IZelIOSystem* io, ZelInParams* rip) { return io->Reconfigure(rip); }, S_OK},
        {"connection fails", [](auto& f) { f.Fail(E_ACCESSDENIED, OLESTR("down")); },
         [](IZelIOSystem* io, ZelInParams* rip) { return io->UnblockAllSignals(rip); },
         E_ACCESSDENIED},
        {"controller fails", [](auto& f) { f.Answer(E_FAIL, OLESTR("busy")); },
         [](IZelIOSystem* io, ZelInParams* rip) { return io->Reconfigure(rip); }, E_FAIL},
        {"decoded", [](auto& f) { f.Answer(S_OK, OLESTR("-IsBlocked 1")); },
         [](IZelIOSystem* io, ZelInParams* rip) {
             LONG blocked = 0;
             return io->IsAnySignalBlocked(rip, &blocked);
         },
         S_OK},
        {"decode fails", [](auto& f) { f.Answer(S_OK, OLESTR("?")); },
         [](IZelIOSystem* io, ZelInParams* rip) {
             LONG blocked = 0;
             return io->IsAnySignalBlocked(rip, &blocked);
         },
         E_INVALIDARG},
    };
    auto io = Bound();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeCallback callback;
        ZelInParams rip = callback.Params(Sync);
        // The baseline is taken once the object and the callback exist, so only strings made by
        // the rounds below can shift the count.
        const LONG live = zel::testing::LiveBstrCount();
        for (ULONG n = 1;; ++n) {
            SCOPED_TRACE(n);
            // The reply is queued before the failure is armed; otherwise the script's own
            // allocations could use up the count.
            c.script(fake);
            const std::size_t calls = fake.CallCount();
            zel::testing::FailAllocation(n);
            const HRESULT hr = c.op(io.get(), &rip);
            zel::testing::FailAllocation(0);
            // An increased call count tells whether the failure came before or after the
            // connection was asked, and the two sides have different rules.
            const bool reached = fake.CallCount() > calls;
            if (!reached) {
                // The command strings could not be made: the caller hears of it, the
                // connection does not.
                EXPECT_EQ(hr, E_OUTOFMEMORY);
                EXPECT_EQ(callback.Last().status, E_OUTOFMEMORY);
                // Left in the queue, the reply would answer the next round's request and shift all
                // later ones. Null parameters keep the callback out of this extra call.
                c.op(io.get(), nullptr);  // takes the unused reply out of the queue
            } else {
                // A large n can lie beyond the last allocation of the operation, so its normal
                // result is just as valid here.
                EXPECT_TRUE(hr == c.hr || hr == E_OUTOFMEMORY) << std::hex << hr;
            }
            zeltest::SetErrorText(io.get(), nullptr);  // only leaks stay counted
            EXPECT_EQ(zel::testing::LiveBstrCount(), live) << "nothing leaks";
            // The check stands at the end of the body, so n = 13 is still run and is the last
            // round.
            if (n > 12) break;
        }
    }
}

TEST_F(OutOfMemory, EveryAllocationOfInit) {
    const LONG live = zel::testing::LiveBstrCount();
    for (ULONG n = 1; n < 8; ++n) {
        SCOPED_TRACE(n);
        auto io = zeltest::NewObject();
        zel::Bstr url = zeltest::Bstr(zeltest::kUrl);
        // Armed only after the object and the URL string exist, so that the failure falls inside
        // Init.
        zel::testing::FailAllocation(n);
        const HRESULT hr = io->Init(url.get());
        zel::testing::FailAllocation(0);
        EXPECT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << std::hex << hr;
        if (FAILED(hr)) {
            EXPECT_EQ(fake.LiveConnections(), 0) << "a failed Init keeps no connection";
            EXPECT_EQ(io->Init(url.get()), S_OK) << "and may be retried";
        }
        // Object and URL are both released before counting, because the baseline was taken before
        // either existed.
        io.reset();
        url.reset();
        EXPECT_EQ(zel::testing::LiveBstrCount(), live);
    }
}

}  // namespace
