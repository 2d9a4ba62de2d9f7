// Critical sections and interlocked counts under several threads; the same cases run against the
// real API on win32.
#include "platform/ZelPlatform.h"
#include "platform/ZelPlatformTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Checks that critical sections are recursive and exclusive, that interlocked calls return
// distinct values under contention, and that the debug sink gathers text and echoes it on request.
// The threaded tests start workers that capture locals by reference, so each joins them before
// reading results or leaving scope. The fixture gives each test a fresh critical section, which
// must be free of owners and waiters when it is torn down.
class CriticalSectionTest : public ::testing::Test {
  protected:
    void SetUp() override { InitializeCriticalSection(&cs_); }
    void TearDown() override { DeleteCriticalSection(&cs_); }
    CRITICAL_SECTION cs_;
};

TEST_F(CriticalSectionTest, OwnerReentersAndOthersWaitForTheLastLeave) {
    EnterCriticalSection(&cs_);
    EnterCriticalSection(&cs_);  // recursive: must not deadlock
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&cs_);
        entered = true;
        LeaveCriticalSection(&cs_);
    });
    // One of two entries is given back, so the section is still owned and the other thread must
    // stay blocked.
    LeaveCriticalSection(&cs_);
    // Gives the other thread time to get in wrongly. If it starts late the check below still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "still held once";
    LeaveCriticalSection(&cs_);
    // The join makes the final value of entered certain.
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST_F(CriticalSectionTest, GuardsAPlainCounterAcrossThreads) {
    constexpr int kThreads = 4, kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EnterCriticalSection(&cs_);
                // Entering twice each round tests recursion while other threads compete. If the
                // inner leave released the section, increments could be lost and the total fall
                // short of 4 * 20000 = 80000.
                EnterCriticalSection(&cs_);
                ++counter;
                LeaveCriticalSection(&cs_);
                LeaveCriticalSection(&cs_);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(long(kThreads) * kRounds, counter);
}

TEST(InterlockedTest, EveryCallSeesItsOwnValue) {
    constexpr int kThreads = 8, kRounds = 20000, kTotal = kThreads * kRounds;
    LONG volatile count = 0;
    // Indexed by returned value, 1 to 160000, so slot 0 stays unused. The slots are atomic because
    // a duplicate value would send two threads to the same one.
    std::vector<std::atomic<int>> seen(kTotal + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) ++seen[InterlockedIncrement(&count)];
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(kTotal, count);
    int repeated = 0;
    // Counts values seen twice as well as values never seen.
    for (int v = 1; v <= kTotal; ++v) repeated += seen[v] != 1;
    EXPECT_EQ(0, repeated) << "each increment returns a distinct new value";

    // Drops the joined threads so that the second join loop meets only new ones.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) InterlockedDecrement(&count);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, count);
    // Below zero the new value is still what is returned, not the old 0.
    EXPECT_EQ(-1, InterlockedDecrement(&count));
}

TEST(DebugOutputTest, SinkCollectsPiecesUntilCleared) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "the real platform has no readable sink";
    zel::testing::ClearDebugOutput();
    OutputDebugStringW(OLESTR("File: "));
    // Null must add nothing and leave the pieces around it joined.
    OutputDebugStringW(nullptr);
    OutputDebugStringW(OLESTR("unit\n"));
    EXPECT_EQ(zel::testing::OleString(OLESTR("File: unit\n")), zel::testing::DebugOutput());
    zel::testing::ClearDebugOutput();
    EXPECT_TRUE(zel::testing::DebugOutput().empty());
}

// ZELIO_TRACE=1 and nothing else makes the sink also write to standard error, as UTF-8.
TEST(DebugOutputTest, TraceSettingCopiesTextToStandardError) {
    if (!zel::testing::kPlatformHooks) GTEST_SKIP() << "the real platform has no readable sink";
    // Static because putenv keeps the pointer itself in the environment, which would dangle once a
    // local array was gone.
    static char on[] = "ZELIO_TRACE=1", other[] = "ZELIO_TRACE=yes", off[] = "ZELIO_TRACE=";
    const struct {
        char* setting;
        // U+00E9 is the two bytes C3 A9 in UTF-8.
        std::string stderrText;
    } kCases[] = {{on, "Error: \xc3\xa9\n"}, {other, ""}, {off, ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.setting);
        // The setting changes between outputs in one process, so the sink must not remember the
        // first value it saw.
        putenv(c.setting);
        ::testing::internal::CaptureStderr();
        OutputDebugStringW(OLESTR("Error: \u00e9\n"));
        EXPECT_EQ(c.stderrText, ::testing::internal::GetCapturedStderr());
    }
    zel::testing::ClearDebugOutput();
}

}  // namespace
