// The embedded controller as an application meets it through the library: the grants of the
// settings refuse a change with its text and leave the cell as it was, while reading goes on.
#include "TestEnv.h"

#include "client/ZelClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace zc = zel::client;

constexpr size_t kSampleSignals = 36;

class EmbeddedLibrary : public ::testing::Test {
  protected:
    void Write(const std::string& text) { file_.Write(text); }

    zel::conntest::CleanSettings clean_;
    zc::Runtime runtime_;
    zel::conntest::SettingsFile file_{"library.ini"};
};

TEST_F(EmbeddedLibrary, AReadOnlyControllerRefusesChangesAndStillSearches) {
    Write("[controllers]\nro = sim\n[grants]\nro = read\n");
    zc::IOSystem ro = zc::IOSystem::Open("/ro/IOSYSTEM").value();
    zc::IOSystem full = zc::IOSystem::Open("/sim/IOSYSTEM").value();  // the same sample cell
    ASSERT_TRUE(full.IsAnySignalBlocked().value());

    struct Case {
        const char* label;
        std::function<zc::Result<void>()> call;
        const char* says;
    } cases[] = {
        {"unblock all", [&] { return ro.UnblockAllSignals(); },
         "\"UnBlockAll\": access denied: user \""},
        {"reconfigure", [&] { return ro.Reconfigure(); }, "\"ReCfg\": access denied: user \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const zc::Result<void> r = c.call();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(E_ACCESSDENIED, r.hr());
        EXPECT_NE(std::string::npos, r.error().text.find(c.says)) << r.error().text;
        EXPECT_NE(std::string::npos, r.error().text.find("\" lacks the grant state"))
            << r.error().text;
    }
    // A write through IZelIOSignalAccess needs the write grant.
    zel::ComPtr<IZelIOSignalAccess> access;
    ASSERT_EQ(S_OK, ro.get()->QueryInterface(IID_IZelIOSignalAccess, access.put_void()));
    zel::Bstr name(SysAllocString(OLESTR("do_lamp_ready")));
    EXPECT_EQ(E_ACCESSDENIED, access->WriteSignal(nullptr, name.get(), 0));
    EXPECT_NE(std::string::npos, ro.LastErrorText().find("\" lacks the grant write"))
        << ro.LastErrorText();

    EXPECT_TRUE(full.IsAnySignalBlocked().value()) << "a refused unblock unblocked";
    EXPECT_TRUE(ro.IsAnySignalBlocked().value());

    EXPECT_EQ(kSampleSignals, ro.Signals().All().size());
    zc::SignalFilter blocked;
    blocked.blocked = true;
    EXPECT_EQ(2u, ro.Signals(blocked).All().size());
}

}  // namespace
