// One object used from several threads at once: requests succeed and fail side by side, and
// every error text anyone reads is whole, a message with at least its first trace entry.
#include "tests/support/ServiceFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zeltest::FakeCallback;
using zeltest::Reply;

// The texts the failing threads leave; AppendTrace of a failed synchronous decode may add its
// entry behind whichever of them is there at that moment.
const char* const kWholeTexts[] = {
    "Link down. ZelIOSystemImpl[115]; ",
    "Busy. ZelIOSystemImpl[244]; ",
    "UnpackIsAnySignalBlocked failed.:ZelIOSystemImpl[206]; ",
    "UnpackIsAnySignalBlocked. Non-BSTR variant.:ZelIOSystemImpl[201]; ",
};
constexpr const char* kAppended = "ZelIOSystemImpl[170]; ";

// Accepts a text only when it is one of the four heads followed by zero or more copies of
// kAppended and nothing else. "Busy. ZelIOSystemImpl[244]; ZelIOSystemImpl[170]; " passes: the
// head matches, one tail is stepped over, and the position lands on the end. An empty text, a cut
// entry or a lone appended entry fails.
bool IsWhole(const std::string& text) {
    for (const char* whole : kWholeTexts) {
        const std::string head(whole);
        if (text.compare(0, head.size(), head) != 0) continue;
        std::size_t at = head.size();
        const std::string tail(kAppended);
        while (text.compare(at, tail.size(), tail) == 0) at += tail.size();
        if (at == text.size()) return true;
    }
    return false;
}

class Concurrency : public zeltest::ServiceTest {};

TEST_F(Concurrency, TextsStayWholeWhileThreadsFail) {
    auto io = Bound();
    // The lambda captures nothing, so threads calling it side by side share no state through it.
    // The answer depends on the command and on whether parameters came with it.
    fake.Respond([](const zeltest::ConnectionCall& call) {
        if (call.command == "ReCfg") return Reply::Fail(E_FAIL, OLESTR("Link down. "));
        if (call.command == "UnBlockAll") return Reply::Answer(E_FAIL, OLESTR("Busy. "));
        // BlockStatus: a good answer without parameters, a malformed one with them.
        return Reply::Answer(S_OK, call.pRip ? OLESTR("-IsBlocked") : OLESTR("-IsBlocked 1"));
    });
    auto helper = zeltest::Query<IZelHelperBase>(io.get(), IID_IZelHelperBase);

    constexpr int kRounds = 300;
    std::atomic<int> wrongResults{0};
    std::atomic<int> brokenTexts{0};
    std::atomic<bool> stop{false};
    std::mutex firstBadLock;
    std::string firstBad;
    // A null text passes, because a reader can run before the first failure is reported. The
    // counter is atomic; the lock guards only the sample text, and the first bad one is kept for
    // the final message.
    auto check = [&](const std::optional<std::string>& text) {
        if (!text || IsWhole(*text)) return;
        ++brokenTexts;
        std::lock_guard<std::mutex> g(firstBadLock);
        if (firstBad.empty()) firstBad = *text;
    };
    // Compares plain integers, so the threads use it for the decoded value as well as for result
    // codes.
    auto expect = [&](HRESULT got, HRESULT want) {
        if (got != want) ++wrongResults;
    };

    FakeCallback callback;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        ZelInParams rip = callback.Params(Sync);
        for (int i = 0; i < kRounds; ++i) expect(io->Reconfigure(&rip), E_FAIL);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) expect(io->UnblockAllSignals(nullptr), E_FAIL);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            LONG blocked = 0;
            expect(io->IsAnySignalBlocked(nullptr, &blocked), S_OK);
            expect(blocked, 1);
        }
    });
    threads.emplace_back([&] {
        // These parameters carry no callback. They are passed so that the fake sees a non-null
        // pRip and leaves the value out of its answer, which makes the decode fail.
        ZelInParams rip{};
        rip.callType = Sync;
        for (int i = 0; i < kRounds; ++i) {
            LONG blocked = 0;
            expect(io->IsAnySignalBlocked(&rip, &blocked), E_INVALIDARG);
        }
    });
    threads.emplace_back([&] {
        VARIANT number;
        VariantInit(&number);
        number.vt = VT_I4;
        for (int i = 0; i < kRounds; ++i) {
            LONG blocked = 0;
            expect(io->UnpackIsAnySignalBlocked(&number, &blocked), E_FAIL);
        }
    });
    // Taken before the readers are added, so that the five workers can be joined apart from them.
    const std::size_t workers = threads.size();
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                zel::Bstr text;
                if (FAILED(helper->GetLastErrorInfo(text.put()))) ++wrongResults;
                check(text ? std::optional<std::string>(zeltest::Utf8(text.get())) : std::nullopt);
            }
        });
    }
    // Workers first, then the flag, then the readers: a reader loops until the flag is set, so
    // joining one earlier would never return.
    for (std::size_t i = 0; i < workers; ++i) threads[i].join();
    stop = true;
    for (std::size_t i = workers; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(wrongResults.load(), 0);
    EXPECT_EQ(brokenTexts.load(), 0) << "first broken text: " << firstBad;
    // The readers may have missed the last report, so the text left at the end is checked once
    // more.
    check(zeltest::ErrorText(io.get()));
    EXPECT_EQ(brokenTexts.load(), 0) << firstBad;

    // The texts handed to the callback are copies made under the same lock.
    const auto received = callback.Notifications();
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kRounds));
    for (const auto& n : received) {
        EXPECT_EQ(n.status, E_FAIL);
        ASSERT_TRUE(n.text.has_value());
        EXPECT_TRUE(IsWhole(*n.text)) << *n.text;
    }
    // Four workers send one command a round, 4 * 300 = 1200 calls; the fifth unpacks its own
    // variant and sends nothing.
    EXPECT_EQ(fake.CallCount(), static_cast<std::size_t>(4 * kRounds));
}

}  // namespace
