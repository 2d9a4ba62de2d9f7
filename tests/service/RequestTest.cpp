// The request pattern through the IO-system commands and the subscriptions: what reaches the
// connection, every reporting site with its text and result, which steps notify the callback,
// synchronous and asynchronous completion, and the block-status answer.
#include "tests/support/ServiceFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using zeltest::Bstr;
using zeltest::ErrorText;
using zeltest::FakeCallback;
using zeltest::FakeConnection;
using zeltest::Reply;

// Written to the out-value before a call, so that a result left alone can be told from one that
// was set to 0.
constexpr LONG kPoison = 0x5A5A5A5A;

// One operation of the object, called with the given request parameters.
using Operation = std::function<HRESULT(IZelIOSystem*, ZelInParams*)>;

// It is a global because an Operation returns only an HRESULT and has no room for the decoded
// value.
LONG g_blocked = 0;  // what the last IsAnySignalBlocked / Unpack case wrote

HRESULT CallReconfigure(IZelIOSystem* io, ZelInParams* rip) {
    return io->Reconfigure(rip);
}
// Resets g_blocked on each call, so a test never reads the value of an earlier case.
HRESULT CallIsBlocked(IZelIOSystem* io, ZelInParams* rip) {
    g_blocked = kPoison;
    return io->IsAnySignalBlocked(rip, &g_blocked);
}
HRESULT CallIsBlockedNullOut(IZelIOSystem* io, ZelInParams* rip) {
    return io->IsAnySignalBlocked(rip, nullptr);
}
HRESULT CallUnblockAll(IZelIOSystem* io, ZelInParams* rip) {
    return io->UnblockAllSignals(rip);
}
// The cookie is local and dropped, so this wrapper shows only the result; SubscribeWritesNoCookie
// checks what happens to the cookie.
HRESULT CallSubscribe(IZelIOSystem* io, ZelInParams* rip) {
    ULONG cookie = 0;
    return zeltest::Query<IZelSubscribe>(io, IID_IZelSubscribe)->Subscribe(rip, nullptr, &cookie);
}
// The cookie 77 is arbitrary but must match the one CommandsReachTheConnection expects at the
// connection.
HRESULT CallUnsubscribe(IZelIOSystem* io, ZelInParams* rip) {
    return zeltest::Query<IZelSubscribe>(io, IID_IZelSubscribe)->Unsubscribe(rip, 77);
}
// Unpack takes no request parameters; the case's answer text is handed to it directly.
Operation Unpack(VARTYPE vt, const char* text, bool nullVariant = false, bool nullOut = false) {
    // The captures are copies, so the returned operation can outlive this call. Only the pointer
    // in text is copied, however, so text must be a literal or otherwise outlive the operation.
    return [=](IZelIOSystem* io, ZelInParams*) {
        zel::Bstr owned = Bstr(text);
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        // The variant only borrows the string, which owned frees at the end of the call; clearing
        // the variant as well would free it twice. The comparison is exact, so VT_BSTR | VT_BYREF
        // gets no string here and has to be refused for its type alone.
        if (vt == VT_BSTR) v.bstrVal = owned.get();
        if (vt == VT_I4) v.lVal = 1;
        g_blocked = kPoison;
        return io->UnpackIsAnySignalBlocked(nullVariant ? nullptr : &v,
                                            nullOut ? nullptr : &g_blocked);
    };
}

// The parameters are otherwise complete and name a real interface, just not the callback's, so the
// refusal can only come from the riid.
ZelInParams WrongRiid(FakeCallback& cb) {
    ZelInParams rip = cb.Params(Sync);
    rip.riid = &IID_IZelIOSystem;
    return rip;
}
ZelInParams NullRiid(FakeCallback& cb) {
    ZelInParams rip = cb.Params(Sync);
    rip.riid = nullptr;
    return rip;
}

// Unbound cases use a new object as NewObject() returns it, with no Init call; Bound cases use the
// fixture's Bound().
enum class Given { Unbound, Bound };
// None means that the operation gets a null ZelInParams pointer, which is a valid synchronous
// request and not an error.
enum class Params { None, WrongRiid, NullRiid };

// One row of the table: the state of the object, the reply to queue, the parameters and the
// operation, followed by the result, the text and the connection use expected of them.
struct SiteCase {
    const char* label;
    Given given;
    std::function<void(FakeConnection&)> script;
    Params params;
    Operation op;
    HRESULT hr;
    std::optional<std::string> text;  // the text afterwards; it was "previous" before
    // True also where the connection call itself fails, since the fake counts that call too.
    bool reachesConnection;
};

// For cases that end before the connection is asked. A reply queued for them would stay behind and
// answer a later case, because the fake is shared by the whole loop.
void Nothing(FakeConnection&) {}
// The connection call itself fails, so there is no answer at all. ControllerFails instead lets the
// call succeed and puts the failure into the answer. The object reports the two at different
// sites, for Reconfigure 115 and 125.
auto ConnectionFails(const OLECHAR* text) {
    return [text](FakeConnection& f) { f.Fail(E_ACCESSDENIED, text); };
}
auto ControllerFails(const OLECHAR* text) {
    return [text](FakeConnection& f) { f.Answer(E_FAIL, text); };
}
auto Answers(HRESULT status, const OLECHAR* text) {
    return [=](FakeConnection& f) { f.Answer(status, text); };
}

// Stands in front of the site when the controller fails without a text of its own. A connection
// that fails silently gets no such filler, only the site.
const std::string kNoErrInfo = "Controller error, no errinfo available; ";
// Ends at the open bracket so that each case adds its own site: kNotInit + "106]; " gives
// "ZelIOSystem used before Initialized:ZelIOSystemImpl[106]; ".
const std::string kNotInit = "ZelIOSystem used before Initialized:ZelIOSystemImpl[";
// Subscribe and Unsubscribe report with this spelling, which has a leading C; the other commands
// use kNotInit. The texts are compared exactly, so the two must not be merged.
const std::string kCNotInit = "CZelIOSystem used before Initialized:ZelIOSystemImpl[";

class Sites : public zeltest::ServiceTest {};

// Every reporting site of the IO-system commands and the subscriptions.
TEST_F(Sites, EveryReportingSiteLeavesItsTextAndResult) {
    const auto B = Given::Bound;
    const auto U = Given::Unbound;
    const auto N = Params::None;
    // The rows also fix the order of the checks: IsAnySignalBlocked with a null out-pointer on an
    // unbound object gives E_POINTER, so the pointer is tested before the binding. A failure
    // replaces the earlier text, while sites on the way out add to it. An answer "-Blocked 1" is
    // refused by the decoder at 206 and then passed on at 170, which leaves
    // "UnpackIsAnySignalBlocked failed.:ZelIOSystemImpl[206]; ZelIOSystemImpl[170]; ".
    const SiteCase cases[] = {
        // Reconfigure
        {"Reconfigure wrong riid", B, Nothing, Params::WrongRiid, CallReconfigure, E_INVALIDARG,
         "Reconfigure: Invalid ZelInParams:ZelIOSystemImpl[100]; ", false},
        {"Reconfigure null riid", B, Nothing, Params::NullRiid, CallReconfigure, E_INVALIDARG,
         "Reconfigure: Invalid ZelInParams:ZelIOSystemImpl[100]; ", false},
        {"Reconfigure unbound", U, Nothing, N, CallReconfigure, E_ABORT, kNotInit + "106]; ",
         false},
        {"Reconfigure connection fails", B, ConnectionFails(OLESTR("Link down. ")), N,
         CallReconfigure, E_ACCESSDENIED, "Link down. ZelIOSystemImpl[115]; ", true},
        {"Reconfigure connection fails silently", B, ConnectionFails(nullptr), N, CallReconfigure,
         E_ACCESSDENIED, "ZelIOSystemImpl[115]; ", true},
        {"Reconfigure controller fails", B, ControllerFails(OLESTR("Busy. ")), N, CallReconfigure,
         E_FAIL, "Busy. ZelIOSystemImpl[125]; ", true},
        {"Reconfigure controller fails without text", B, ControllerFails(nullptr), N,
         CallReconfigure, E_FAIL, kNoErrInfo + "ZelIOSystemImpl[125]; ", true},
        {"Reconfigure succeeds", B, Answers(S_FALSE, nullptr), N, CallReconfigure, S_FALSE,
         "previous", true},
        // IsAnySignalBlocked
        {"IsAnySignalBlocked wrong riid", B, Nothing, Params::WrongRiid, CallIsBlocked,
         E_INVALIDARG,
         "ZelIOSystem::IsAnySignalBlocked: Invalid ZelInParams:ZelIOSystemImpl[138]; ", false},
        {"IsAnySignalBlocked null out-pointer", B, Nothing, N, CallIsBlockedNullOut, E_POINTER,
         "IsAnySignalBlocked: Invalid out-pointer:ZelIOSystemImpl[143]; ", false},
        {"IsAnySignalBlocked null out-pointer unbound", U, Nothing, N, CallIsBlockedNullOut,
         E_POINTER, "IsAnySignalBlocked: Invalid out-pointer:ZelIOSystemImpl[143]; ", false},
        {"IsAnySignalBlocked unbound", U, Nothing, N, CallIsBlocked, E_ABORT, kNotInit + "150]; ",
         false},
        {"IsAnySignalBlocked connection fails", B, ConnectionFails(OLESTR("No route")), N,
         CallIsBlocked, E_ACCESSDENIED, "No routeZelIOSystemImpl[159]; ", true},
        {"IsAnySignalBlocked answer does not match", B, Answers(S_OK, OLESTR("-Blocked 1")), N,
         CallIsBlocked, E_INVALIDARG,
         "UnpackIsAnySignalBlocked failed.:ZelIOSystemImpl[206]; ZelIOSystemImpl[170]; ", true},
        {"IsAnySignalBlocked answer is no string", B,
         [](FakeConnection& f) { f.Push(Reply::AnswerNumber(S_OK, 1)); }, N, CallIsBlocked, E_FAIL,
         "UnpackIsAnySignalBlocked. Non-BSTR variant.:ZelIOSystemImpl[201]; "
         "ZelIOSystemImpl[170]; ",
         true},
        {"IsAnySignalBlocked answer missing", B, Answers(S_OK, nullptr), N, CallIsBlocked, E_FAIL,
         "UnpackIsAnySignalBlocked. Non-BSTR variant.:ZelIOSystemImpl[201]; "
         "ZelIOSystemImpl[170]; ",
         true},
        {"IsAnySignalBlocked controller fails", B, ControllerFails(OLESTR("Not ready. ")), N,
         CallIsBlocked, E_FAIL, "Not ready. ZelIOSystemImpl[176]; ", true},
        // UnpackIsAnySignalBlocked
        {"Unpack null out-pointer", B, Nothing, N, Unpack(VT_BSTR, "-IsBlocked 1", false, true),
         E_POINTER, ":ZelIOSystemImpl[185]; ", false},
        {"Unpack unbound", U, Nothing, N, Unpack(VT_BSTR, "-IsBlocked 1"), E_ABORT,
         kNotInit + "191]; ", false},
        {"Unpack null variant", B, Nothing, N, Unpack(VT_BSTR, "", true), E_INVALIDARG,
         "UnpackIsAnySignalBlocked. NULL variant:ZelIOSystemImpl[196]; ", false},
        {"Unpack number", B, Nothing, N, Unpack(VT_I4, nullptr), E_FAIL,
         "UnpackIsAnySignalBlocked. Non-BSTR variant.:ZelIOSystemImpl[201]; ", false},
        {"Unpack string by reference", B, Nothing, N, Unpack(VT_BSTR | VT_BYREF, nullptr), E_FAIL,
         "UnpackIsAnySignalBlocked. Non-BSTR variant.:ZelIOSystemImpl[201]; ", false},
        {"Unpack no match", B, Nothing, N, Unpack(VT_BSTR, "IsBlocked 1"), E_INVALIDARG,
         "UnpackIsAnySignalBlocked failed.:ZelIOSystemImpl[206]; ", false},
        {"Unpack null string", B, Nothing, N, Unpack(VT_BSTR, nullptr), E_INVALIDARG,
         "UnpackIsAnySignalBlocked failed.:ZelIOSystemImpl[206]; ", false},
        // UnblockAllSignals
        {"UnblockAllSignals wrong riid", B, Nothing, Params::WrongRiid, CallUnblockAll,
         E_INVALIDARG, "UnblockAllSignals: Invalid ZelInParams:ZelIOSystemImpl[220]; ", false},
        {"UnblockAllSignals unbound", U, Nothing, N, CallUnblockAll, E_ABORT, kNotInit + "226]; ",
         false},
        {"UnblockAllSignals connection fails", B, ConnectionFails(OLESTR("x")), N, CallUnblockAll,
         E_ACCESSDENIED, "xZelIOSystemImpl[235]; ", true},
        {"UnblockAllSignals controller fails", B, ControllerFails(nullptr), N, CallUnblockAll,
         E_FAIL, kNoErrInfo + "ZelIOSystemImpl[244]; ", true},
        // Subscribe, Unsubscribe
        {"Subscribe wrong riid", B, Nothing, Params::WrongRiid, CallSubscribe, E_INVALIDARG,
         "Subscribe: Invalid ZelInParams:ZelIOSystemImpl[258]; ", false},
        {"Subscribe unbound", U, Nothing, N, CallSubscribe, E_ABORT, kCNotInit + "264]; ", false},
        {"Subscribe refused", B, Nothing, N, CallSubscribe, E_NOTIMPL, "previous", false},
        {"Unsubscribe wrong riid", B, Nothing, Params::WrongRiid, CallUnsubscribe, E_INVALIDARG,
         "Unsubscribe: Invalid ZelInParams:ZelIOSystemImpl[304]; ", false},
        {"Unsubscribe unbound", U, Nothing, N, CallUnsubscribe, E_ABORT, kCNotInit + "310]; ",
         false},
        {"Unsubscribe connection fails", B, ConnectionFails(OLESTR("gone ")), N, CallUnsubscribe,
         E_ACCESSDENIED, "gone ZelIOSystemImpl[314]; ", true},
        {"Unsubscribe controller fails", B, ControllerFails(OLESTR("no such cookie; ")), N,
         CallUnsubscribe, E_FAIL, "no such cookie; ZelIOSystemImpl[324]; ", true},
    };
    for (const SiteCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new object for each case keeps texts and state from carrying over to the next.
        auto io = c.given == Given::Bound ? Bound() : zeltest::NewObject();
        // The seeded text separates a site that records nothing from one that records its own
        // text: a successful Reconfigure and a refused Subscribe must both leave "previous"
        // standing.
        zeltest::SetErrorText(io.get(), "previous");
        c.script(fake);
        FakeCallback callback;
        ZelInParams rip{};
        if (c.params == Params::WrongRiid) rip = WrongRiid(callback);
        if (c.params == Params::NullRiid) rip = NullRiid(callback);
        // The fake lives through all cases, so the calls of this one are measured as a difference.
        const std::size_t calls = fake.CallCount();

        // The parameters go in only when the case spoils their riid; the other cases pass null and
        // so have no callback to notify. The count below therefore matters for the WrongRiid and
        // NullRiid rows, and notifications with valid parameters are tested in
        // WhichStepsNotifyTheCallback.
        EXPECT_EQ(c.op(io.get(), c.params == Params::None ? nullptr : &rip), c.hr);
        EXPECT_EQ(ErrorText(io.get()), c.text);
        EXPECT_EQ(fake.CallCount(), calls + (c.reachesConnection ? 1 : 0));
        EXPECT_EQ(callback.Count(), 0u) << "a bad ZelInParams is never notified";
    }
}

// What each command sends, and that the record it hands over is empty.
TEST_F(Sites, CommandsReachTheConnection) {
    struct Case {
        const char* label;
        Operation op;
        zeltest::ConnectionCall::Kind kind;
        const char* access;
        const char* command;
    };
    // Access and command are the words sent to the controller. Unsubscribe has a connection call
    // of its own and carries a cookie in their place, so both strings are expected empty.
    const Case cases[] = {
        {"Reconfigure", CallReconfigure, zeltest::ConnectionCall::Execute, "Set", "ReCfg"},
        {"IsAnySignalBlocked", CallIsBlocked, zeltest::ConnectionCall::Execute, "Get",
         "BlockStatus"},
        {"UnblockAllSignals", CallUnblockAll, zeltest::ConnectionCall::Execute, "Set",
         "UnBlockAll"},
        {"Unsubscribe", CallUnsubscribe, zeltest::ConnectionCall::Unsubscribe, "", ""},
    };
    auto io = Bound();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeCallback callback;
        // An asynchronous request needs no scripted answer here, because S_OK only says that it
        // was accepted and nothing is decoded.
        ZelInParams rip = callback.Params(Async, 9);
        EXPECT_EQ(c.op(io.get(), &rip), S_OK);
        const auto call = fake.LastCall();
        EXPECT_EQ(call.kind, c.kind);
        EXPECT_EQ(call.access, c.access);
        EXPECT_EQ(call.command, c.command);
        EXPECT_EQ(call.options, "");
        // The URL goes along with Execute only.
        EXPECT_EQ(call.url, c.kind == zeltest::ConnectionCall::Execute ? zeltest::kUrl : "");
        // Compares addresses, so handing over a copy of the parameters would fail even with equal
        // contents.
        EXPECT_EQ(call.pRip, &rip) << "the caller's parameters go on unchanged";
        EXPECT_TRUE(call.outWasEmpty);
        if (c.kind == zeltest::ConnectionCall::Unsubscribe) {
            // The value comes from CallUnsubscribe.
            EXPECT_EQ(call.cookie, 77u);
        }
    }
}

// The callback hears of failures found before or by the connection call, and of nothing else.
TEST_F(Sites, WhichStepsNotifyTheCallback) {
    struct Case {
        const char* label;
        Given given;
        std::function<void(FakeConnection&)> script;
        ZelCallType callType;
        Operation op;
        HRESULT hr;
        bool notified;
        // Rows that expect no notification leave this at nullopt, and it is not read for them.
        std::optional<std::string> text;  // in the notification
    };
    // Failures of the controller are not notified by the object in either mode: a synchronous
    // request returns E_FAIL, an asynchronous one still returns S_OK. A failed connection is
    // notified in both modes. The refused Subscribe records no text of its own, so its
    // notification carries the "previous" that was already there.
    const Case cases[] = {
        {"unbound", Given::Unbound, Nothing, Sync, CallReconfigure, E_ABORT, true,
         kNotInit + "106]; "},
        {"unbound, asynchronous", Given::Unbound, Nothing, Async, CallUnblockAll, E_ABORT, true,
         kNotInit + "226]; "},
        {"null out-pointer", Given::Bound, Nothing, Sync, CallIsBlockedNullOut, E_POINTER, true,
         "IsAnySignalBlocked: Invalid out-pointer:ZelIOSystemImpl[143]; "},
        {"connection fails", Given::Bound, ConnectionFails(OLESTR("down ")), Async, CallReconfigure,
         E_ACCESSDENIED, true, "down ZelIOSystemImpl[115]; "},
        {"connection fails on Unsubscribe", Given::Bound, ConnectionFails(OLESTR("down ")), Sync,
         CallUnsubscribe, E_ACCESSDENIED, true, "down ZelIOSystemImpl[314]; "},
        {"synchronous success", Given::Bound, Answers(S_OK, nullptr), Sync, CallReconfigure, S_OK,
         false, std::nullopt},
        {"synchronous controller failure", Given::Bound, ControllerFails(nullptr), Sync,
         CallUnblockAll, E_FAIL, false, std::nullopt},
        {"synchronous decode failure", Given::Bound, Answers(S_OK, OLESTR("?")), Sync,
         CallIsBlocked, E_INVALIDARG, false, std::nullopt},
        {"asynchronous accepted", Given::Bound, ControllerFails(nullptr), Async, CallIsBlocked,
         S_OK, false, std::nullopt},
        {"Subscribe refused", Given::Bound, Nothing, Sync, CallSubscribe, E_NOTIMPL, true,
         "previous"},
        {"Subscribe unbound", Given::Unbound, Nothing, Sync, CallSubscribe, E_ABORT, true,
         kCNotInit + "264]; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto io = c.given == Given::Bound ? Bound() : zeltest::NewObject();
        zeltest::SetErrorText(io.get(), "previous");
        c.script(fake);
        FakeCallback callback;
        // If the server passed this result on, the return value below would be E_FAIL and no
        // longer the one the case expects.
        callback.ReturnFromOnResult(E_FAIL);  // ignored by the server
        // A recognisable user value, which must come back unchanged in the notification.
        ZelInParams rip = callback.Params(c.callType, 0xC0FFEE);

        EXPECT_EQ(c.op(io.get(), &rip), c.hr);
        if (!c.notified) {
            EXPECT_EQ(callback.Count(), 0u);
            // Without a notification there is nothing for Last() to return, so the remaining
            // checks are skipped.
            continue;
        }
        // An ASSERT and not an EXPECT, because the lines below read the last notification and need
        // one to exist.
        ASSERT_EQ(callback.Count(), 1u);
        const zeltest::Notification n = callback.Last();
        // The caller learns of the same failure twice, as the return value and as the status of
        // the notification.
        EXPECT_EQ(n.status, c.hr);
        EXPECT_EQ(n.vt, VT_BSTR);
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.userDef, 0xC0FFEEu);
        EXPECT_EQ(n.reserved, 0u);
        // The one remaining reference is the callback's own. It lives on the stack, so a reference
        // kept by the server would point to a dead object after this round.
        EXPECT_EQ(callback.References(), 1) << "the server keeps no reference";
    }
}

// Any call type other than Sync is asynchronous: the accepted request returns S_OK whatever the
// record holds, and nothing is decoded.
TEST_F(Sites, AsynchronousRequestsReturnAtOnce) {
    auto io = Bound();
    for (int callType : {0, 2, -1}) {
        SCOPED_TRACE(callType);
        FakeCallback callback;
        ZelInParams rip = callback.Params(Async);
        // Values the enumeration does not name arrive as plain 32-bit numbers.
        std::memcpy(&rip.callType, &callType, sizeof callType);
        // The answer is a trap in both parts: a request that looked at it would return E_FAIL or
        // set g_blocked to 1 instead of leaving the poison.
        fake.Answer(E_FAIL, OLESTR("-IsBlocked 1"));
        EXPECT_EQ(CallIsBlocked(io.get(), &rip), S_OK);
        EXPECT_EQ(g_blocked, kPoison) << "*pIsBlocked is written only by a decode";
        fake.Answer(E_FAIL, OLESTR("ignored"));
        EXPECT_EQ(CallUnsubscribe(io.get(), &rip), S_OK);
        // The controller's "ignored" must not turn up here, because an accepted asynchronous
        // request records no error text.
        EXPECT_EQ(ErrorText(io.get()), std::nullopt);
    }
}

TEST_F(Sites, SynchronousWithoutParamsOrWithSyncCallback) {
    auto io = Bound();
    FakeCallback callback;
    ZelInParams sync = callback.Params(Sync);
    // The cast gives both elements the type ZelInParams*; with a bare nullptr the list would have
    // no common type and the loop would not compile.
    for (ZelInParams* rip : {static_cast<ZelInParams*>(nullptr), &sync}) {
        // S_FALSE is a success code different from S_OK, so it shows that the controller's status
        // is passed through and not replaced by a fixed S_OK. The answer is still decoded, as for
        // any success.
        fake.Answer(S_FALSE, OLESTR("-IsBlocked 1"));
        EXPECT_EQ(CallIsBlocked(io.get(), rip), S_FALSE) << "the controller's status";
        EXPECT_EQ(g_blocked, 1);
        // Unsubscribe has nothing to decode, so an answer without text is no error, unlike in
        // IsAnySignalBlocked.
        fake.Answer(S_FALSE, nullptr);
        EXPECT_EQ(CallUnsubscribe(io.get(), rip), S_FALSE);
    }
    // Even with a valid callback, a synchronous request that succeeds reports through its return
    // value alone.
    EXPECT_EQ(callback.Count(), 0u);
}

TEST_F(Sites, BlockStatusPatterns) {
    struct Case {
        const char* answer;
        HRESULT hr;
        LONG blocked;
    };
    // The keyword must stand at the very start in exactly this case. Blanks after it are optional,
    // then a signed whole number is read and the rest ignored: "-IsBlocked\t 12 and more" gives
    // 12. The number is not reduced to 0 or 1, so 7 and -3 come through as they are. Without a
    // number the result is E_INVALIDARG and the out-value 0.
    const Case cases[] = {
        {"-IsBlocked 1", S_OK, 1},
        {"-IsBlocked 0", S_OK, 0},
        {"-IsBlocked 7", S_OK, 7},
        {"-IsBlocked -3", S_OK, -3},
        {"-IsBlocked\t 12 and more", S_OK, 12},
        {"-IsBlocked1", S_OK, 1},
        {"-IsBlocked +4\n", S_OK, 4},
        {"-IsBlocked", E_INVALIDARG, 0},
        {"-IsBlocked x", E_INVALIDARG, 0},
        {"-IsBlocked  ", E_INVALIDARG, 0},
        {" -IsBlocked 1", E_INVALIDARG, 0},
        {"-isblocked 1", E_INVALIDARG, 0},
        {"x-IsBlocked 1", E_INVALIDARG, 0},
        {"", E_INVALIDARG, 0},
    };
    auto io = Bound();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each answer takes two ways, first straight into the decoder and then through a whole
        // synchronous request, and both must agree. CallIsBlocked poisons g_blocked again in
        // between, so the second check cannot pass on the value left by the first.
        EXPECT_EQ(Unpack(VT_BSTR, c.answer)(io.get(), nullptr), c.hr);
        EXPECT_EQ(g_blocked, c.blocked) << "set to 0 before the match";
        fake.Answer(S_OK, zeltest::Ole(c.answer).c_str());
        EXPECT_EQ(CallIsBlocked(io.get(), nullptr), c.hr) << "synchronous request";
        EXPECT_EQ(g_blocked, c.blocked);
    }
}

// Subscribing is refused: the cookie is never written and no text is recorded.
TEST_F(Sites, SubscribeWritesNoCookie) {
    auto io = Bound();
    auto subscribe = zeltest::Query<IZelSubscribe>(io.get(), IID_IZelSubscribe);
    ZelEventParams event{};
    // A start value other than 0, so that clearing the cookie would be noticed as well as setting
    // it.
    ULONG cookie = 0xDEADBEEF;
    EXPECT_EQ(subscribe->Subscribe(nullptr, &event, &cookie), E_NOTIMPL);
    EXPECT_EQ(cookie, 0xDEADBEEFu);
    FakeCallback callback;
    ZelInParams rip = callback.Params(Sync, 5);
    // A null cookie pointer gives E_POINTER and not E_NOTIMPL, so the pointer is tested before the
    // subscription is refused.
    EXPECT_EQ(subscribe->Subscribe(&rip, &event, nullptr), E_POINTER);
    EXPECT_EQ(callback.Last().status, E_POINTER);
    EXPECT_EQ(callback.Last().userDef, 5u);
    // Neither the refusal nor the null pointer leaves a text, although the second was notified.
    EXPECT_EQ(ErrorText(io.get()), std::nullopt);
    EXPECT_EQ(fake.CallCount(), 0u) << "the connection is not asked";
}

}  // namespace
