// Binding: the URL rule, Init once and twice, connection creation and its failures, and the
// interfaces each class answers.
#include "service/ZelIOSystemImpl.h"
#include "tests/support/ServiceFixture.h"

#include <gtest/gtest.h>

namespace {

using zeltest::Bstr;
using zeltest::ErrorText;
using zeltest::NewObject;

class Init : public zeltest::ServiceTest {};

TEST_F(Init, UrlRule) {
    struct Case {
        const char* url;
        bool valid;
    };
    // A valid URL is a slash, one segment without further slashes, and then exactly "/IOSYSTEM",
    // case included. The segment may be empty, so "//IOSYSTEM" passes while "/IOSYSTEM", one slash
    // short, does not. A backslash is an ordinary character, not a separator.
    const Case cases[] = {
        {"/ctrl/IOSYSTEM", true},
        {"//IOSYSTEM", true},
        {"ctrl/IOSYSTEM", false},
        {"/ctrl/IOSYSTEM/", false},
        {"/a/b/IOSYSTEM", false},
        {"/ctrl/iosystem", false},
        {"/ctrl/IOSYSTEMX", false},
        {"/ctrl/IOSYSTE", false},
        {"/ctrlIOSYSTEM", false},
        {"/ctrl/", false},
        {"/IOSYSTEM", false},
        {"", false},
        {"/", false},
        {"/ctrl/ IOSYSTEM", false},
        {"/ctrl\\x/IOSYSTEM", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto io = NewObject();
        // The fake's list grows over the whole loop, so each case is measured against the count
        // before its own Init.
        const std::size_t creations = fake.Creations().size();
        const HRESULT hr = io->Init(Bstr(c.url).get());
        if (c.valid) {
            EXPECT_EQ(hr, S_OK);
            ASSERT_EQ(fake.Creations().size(), creations + 1);
            EXPECT_EQ(fake.Creations().back().url, c.url);
        } else {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_EQ(ErrorText(io.get()), std::string("Init. Invalid url specified: ") + c.url +
                                               ":ZelIOSystemImpl[67]; ");
            EXPECT_EQ(fake.Creations().size(), creations) << "no connection for a bad URL";
        }
    }
}

// The null pointer must be turned into the words "(null)" for the message, not handed on to be
// read as a string.
TEST_F(Init, NullUrlIsShownAsNull) {
    auto io = NewObject();
    EXPECT_EQ(io->Init(nullptr), E_INVALIDARG);
    EXPECT_EQ(ErrorText(io.get()), "Init. Invalid url specified: (null):ZelIOSystemImpl[67]; ");
    EXPECT_TRUE(fake.Creations().empty());
}

TEST_F(Init, CreatesTheConnectionThroughTheFactory) {
    auto io = NewObject();
    // The string passed in is freed at the end of this statement, so the URL seen with the later
    // command has to come from a copy.
    EXPECT_EQ(io->Init(Bstr("/robot7/IOSYSTEM").get()), S_OK);
    const auto creations = fake.Creations();
    // Stops the test here if the count is wrong, because the lines below index the first entry.
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].url, "/robot7/IOSYSTEM");
    EXPECT_EQ(creations[0].pRip, nullptr);
    EXPECT_TRUE(creations[0].outWasEmpty);
    EXPECT_TRUE(creations[0].askedForConnection);
    EXPECT_EQ(fake.LiveFactories(), 0) << "the factory is released after creation";
    EXPECT_EQ(fake.LiveConnections(), 1);
    EXPECT_EQ(ErrorText(io.get()), std::nullopt);

    // Every command is sent with the URL of the Init.
    EXPECT_EQ(io->Reconfigure(nullptr), S_OK);
    EXPECT_EQ(fake.LastCall().url, "/robot7/IOSYSTEM");

    // Drops the test's reference to the object; its connection has to go with it.
    io.reset();
    EXPECT_EQ(fake.LiveConnections(), 0) << "the object releases its connection";
}

TEST_F(Init, SecondInit) {
    struct Case {
        const char* label;
        const char* second;
        HRESULT hr;
        std::optional<std::string> text;
    };
    // The URL rule runs before the comparison with the bound URL, so a malformed second URL
    // reports entry 67 and not 76. The comparison is case-sensitive. Repeating the bound URL
    // succeeds without touching the error text; a different one is refused with an empty message,
    // which leaves only the colon and the entry.
    const Case cases[] = {
        {"same URL", "/ctrl/IOSYSTEM", S_OK, "before"},
        {"other URL", "/other/IOSYSTEM", E_INVALIDARG, ":ZelIOSystemImpl[76]; "},
        {"other case", "/CTRL/IOSYSTEM", E_INVALIDARG, ":ZelIOSystemImpl[76]; "},
        {"invalid URL is checked first", "/ctrl/IOSYSTEM/", E_INVALIDARG,
         "Init. Invalid url specified: /ctrl/IOSYSTEM/:ZelIOSystemImpl[67]; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto io = Bound(2, "/ctrl/IOSYSTEM");
        // Taken after Bound, so it already includes the connection the object is using.
        const std::size_t creations = fake.Creations().size();
        zeltest::SetErrorText(io.get(), "before");

        EXPECT_EQ(io->Init(Bstr(c.second).get()), c.hr);
        EXPECT_EQ(ErrorText(io.get()), c.text);
        EXPECT_EQ(fake.Creations().size(), creations) << "no second connection";
        EXPECT_EQ(io->Reconfigure(nullptr), S_OK) << "the object stays bound";
        EXPECT_EQ(fake.LastCall().url, "/ctrl/IOSYSTEM");
        // The fake's connection number matches the number of creations so far, which goes up by
        // one each round. The command therefore still travels over the connection made by this
        // round's Bound.
        EXPECT_EQ(fake.LastCall().connection, static_cast<int>(creations));
    }
}

TEST_F(Init, FailedCreationLeavesNothingAndRetries) {
    struct Case {
        const char* label;
        // A plain function pointer is enough, since the lambdas capture nothing and receive the
        // fake as an argument.
        void (*script)(zeltest::FakeConnection&);
        HRESULT hr;
    };
    // The four failures differ in the result code but leave the same text. In the first three Init
    // returns the code it met; in the last there is no failing code to pass on, so Init supplies
    // E_UNEXPECTED itself.
    const Case cases[] = {
        {"factory not made", [](zeltest::FakeConnection& f) { f.FailNextFactory(E_OUTOFMEMORY); },
         E_OUTOFMEMORY},
        {"CreateConnection fails", [](zeltest::FakeConnection& f) { f.FailNextCreation(E_FAIL); },
         E_FAIL},
        {"creation status is a failure",
         [](zeltest::FakeConnection& f) { f.NextCreationStatus(E_ACCESSDENIED); }, E_ACCESSDENIED},
        // Binding to nothing would leave every later request calling through null.
        {"success without a connection",
         [](zeltest::FakeConnection& f) { f.NextCreationWithoutConnection(); }, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto io = NewObject();
        // Arms the fake for one attempt only, which lets the second Init below succeed without any
        // reset.
        c.script(fake);
        EXPECT_EQ(io->Init(Bstr(zeltest::kUrl).get()), c.hr);
        EXPECT_EQ(ErrorText(io.get()), "Init. Failed creating connection:ZelIOSystemImpl[84]; ");
        EXPECT_EQ(fake.LiveConnections(), 0) << "a failed creation keeps no connection";
        EXPECT_EQ(fake.LiveFactories(), 0);
        EXPECT_EQ(io->Reconfigure(nullptr), E_ABORT) << "still unbound";

        // Read after the failed attempt, so the plus one below measures the retry alone, whatever
        // the failure itself recorded.
        const std::size_t creations = fake.Creations().size();
        EXPECT_EQ(io->Init(Bstr(zeltest::kUrl).get()), S_OK) << "a later Init tries again";
        EXPECT_EQ(fake.Creations().size(), creations + 1);
        EXPECT_EQ(io->Reconfigure(nullptr), S_OK);
        EXPECT_EQ(fake.LastCall().url, zeltest::kUrl);
    }
}

TEST_F(Init, UnregisteredComponentFailsInit) {
    // With the fake's registration gone, looking up the factory class should fail, unless
    // something else on the machine has registered it.
    fake.Revoke();
    {
        // The win32 lane's registry belongs to the whole Wine prefix: another test program may
        // have registered the real connection component there.
        zel::ComPtr<IUnknown> registered;
        // Asks for the class object only, so the probe creates no connection. If one is found,
        // Init would reach that component and the expected error could not appear.
        if (SUCCEEDED(CoGetClassObject(CLSID_ZelConnectionFactory, CLSCTX_ALL, nullptr,
                                       IID_IUnknown, registered.put_void())))
            GTEST_SKIP() << "a connection component is registered on this machine";
    }
    auto io = NewObject();
    EXPECT_EQ(io->Init(Bstr(zeltest::kUrl).get()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(ErrorText(io.get()), "Init. Failed creating connection:ZelIOSystemImpl[84]; ");
    // The same object is used again after registering: the failed lookup must not be remembered.
    ASSERT_EQ(fake.Register(), S_OK);
    EXPECT_EQ(io->Init(Bstr(zeltest::kUrl).get()), S_OK);
}

TEST_F(Init, SuccessCodeOfCreationIsInitsResult) {
    auto io = NewObject();
    // S_FALSE is a success code, so the object is bound and Init passes the code on. The second
    // Init creates nothing and so returns plain S_OK.
    fake.NextCreationStatus(S_FALSE);
    EXPECT_EQ(io->Init(Bstr(zeltest::kUrl).get()), S_FALSE);
    EXPECT_EQ(io->Reconfigure(nullptr), S_OK) << "bound";
    EXPECT_EQ(io->Init(Bstr(zeltest::kUrl).get()), S_OK) << "the same URL again";
}

// Both classes share the implementation and differ in the identifiers QueryInterface answers.
TEST(ServiceObject, InterfaceTables) {
    struct Row {
        const char* name;
        const IID* iid;
        bool answered1;
        bool answered2;
        const IID* samePointerAs;  // for the "2" interfaces: their base
    };
    // The "2" interfaces are answered by class 2 only, and the last three rows by neither class.
    // The IUnknown row names IZelIOSystem as its partner, so both requests must give the same
    // address.
    const Row rows[] = {
        {"IUnknown", &IID_IUnknown, true, true, &IID_IZelIOSystem},
        {"IZelIOSystem", &IID_IZelIOSystem, true, true, nullptr},
        {"IZelIOSignalSearch", &IID_IZelIOSignalSearch, true, true, nullptr},
        {"IZelSubscribe", &IID_IZelSubscribe, true, true, nullptr},
        {"IZelHelperBase", &IID_IZelHelperBase, true, true, nullptr},
        {"IZelIOUnitSearch", &IID_IZelIOUnitSearch, true, true, nullptr},
        {"IZelIOBusSearch", &IID_IZelIOBusSearch, true, true, nullptr},
        {"IZelIOSignalSearch2", &IID_IZelIOSignalSearch2, false, true, &IID_IZelIOSignalSearch},
        {"IZelIOUnitSearch2", &IID_IZelIOUnitSearch2, false, true, &IID_IZelIOUnitSearch},
        {"IZelIOBusSearch2", &IID_IZelIOBusSearch2, false, true, &IID_IZelIOBusSearch},
        {"IZelBase", &IID_IZelBase, false, false, nullptr},
        {"_IZelObjectEvents", &IID__IZelObjectEvents, false, false, nullptr},
        {"IZelCallback", &IID_IZelCallback, false, false, nullptr},
    };
    for (int version : {1, 2}) {
        auto io = NewObject(version);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " on class " + std::to_string(version));
            const bool answered = version == 1 ? row.answered1 : row.answered2;
            // Starts non-null to prove that a refused request clears the pointer, as COM requires,
            // rather than leaving it alone.
            void* p = reinterpret_cast<void*>(0x1);
            const HRESULT hr = io->QueryInterface(*row.iid, &p);
            EXPECT_EQ(hr, answered ? S_OK : E_NOINTERFACE);
            if (!answered) {
                EXPECT_EQ(p, nullptr);
                continue;
            }
            // Attach takes over the reference QueryInterface added, without adding another, so it
            // is released at the end of each round. The cast holds for every row because each COM
            // interface begins with the methods of IUnknown.
            zel::ComPtr<IUnknown> got = zel::ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(p));
            if (row.samePointerAs) {
                auto base = zeltest::Query<IUnknown>(io.get(), *row.samePointerAs);
                // Compares raw addresses: an extended interface and its base must be one pointer,
                // not two separate ones on the same object.
                EXPECT_EQ(got.get(), base.get());
            }
        }
    }
}

TEST(ServiceObject, ClassVersion) {
    for (int version : {1, 2}) {
        auto io = NewObject(version);
        // The cast is unchecked and relies on NewObject returning this implementation for both
        // versions; the version is a value inside the object, not a separate C++ type here.
        auto* impl = static_cast<CZelIOSystemImpl*>(io.get());
        EXPECT_EQ(impl->ClassVersion(), version);
        // Creating an object does not bind it; that takes a successful Init.
        EXPECT_FALSE(impl->IsInitialized());
    }
}

}  // namespace
