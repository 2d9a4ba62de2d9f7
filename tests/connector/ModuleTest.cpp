// The ZelConnection module through its four exports, as the component runtime uses it:
// registration entries, the class object, and the unload rule while a connection's delivery
// thread still runs.
#include "ConnTestSupport.h"
#include "tests/module/ModuleExports.h"
#include "tests/module/RegistryView.h"

namespace zel::conntest {
namespace {

using namespace std::chrono_literals;

// Braces belong to the key name. The register test also reads the same braced text back as the
// value that the version-independent name's CLSID key holds.
const std::string kClsidKey = "CLSID\\{34CFDFCA-4D2C-48E2-BADD-A13B55BD6672}";

class ConnectionModule : public ::testing::Test {
  protected:
    // One load serves the whole suite: the exports are static, so both tests ask the same module
    // instance and its counts. SetUp's fatal assertion ends a test before its body could call
    // through a missing export.
    static void SetUpTestSuite() { exports_ = zeltest::LoadModuleExports(ZEL_CONNECTION_MODULE); }
    void SetUp() override { ASSERT_TRUE(exports_.DllGetClassObject); }
    static inline zeltest::ModuleExports exports_{};
    CleanSettings clean_;
};

TEST_F(ConnectionModule, RegistersAndUnregistersItsClass) {
    ASSERT_EQ(S_OK, exports_.DllRegisterServer());
    const auto server = zeltest::ReadString(kClsidKey + "\\InprocServer32");
    ASSERT_TRUE(server);
    const std::string file = ZEL_CONNECTION_MODULE;
    // Only the file names are compared, since the registered path may be spelled differently from
    // the build's. Without a separator find_last_of returns npos, npos + 1 wraps to 0 and the
    // whole text is compared.
    EXPECT_EQ(file.substr(file.find_last_of("/\\") + 1),
              server->substr(server->find_last_of("/\\") + 1));
    EXPECT_EQ("Both", zeltest::ReadString(kClsidKey + "\\InprocServer32", "ThreadingModel"));
    EXPECT_EQ("ZelConnection.ZelConnectionFactory.1", zeltest::ReadString(kClsidKey + "\\ProgID"));
    EXPECT_EQ("{34CFDFCA-4D2C-48E2-BADD-A13B55BD6672}",
              zeltest::ReadString("ZelConnection.ZelConnectionFactory\\CLSID"));
    ASSERT_EQ(S_OK, exports_.DllUnregisterServer());
    EXPECT_FALSE(zeltest::KeyExists(kClsidKey));
    EXPECT_FALSE(zeltest::KeyExists("ZelConnection.ZelConnectionFactory"));
}

TEST_F(ConnectionModule, StaysLoadedWhileAConnectionOrItsDeliveryLives) {
    ComPtr<IClassFactory> classObject;
    EXPECT_EQ(
        CLASS_E_CLASSNOTAVAILABLE,
        exports_.DllGetClassObject(CLSID_ZelIOSystem, IID_IClassFactory, classObject.put_void()));
    ASSERT_EQ(S_OK, exports_.DllGetClassObject(CLSID_ZelConnectionFactory, IID_IClassFactory,
                                               classObject.put_void()));
    ComPtr<IZelConnectionFactory> factory;
    ASSERT_EQ(S_OK,
              classObject->CreateInstance(nullptr, IID_IZelConnectionFactory, factory.put_void()));
    // Class object and factory are both released before the unload questions, so S_FALSE there
    // comes from the connection and its delivery alone.
    classObject.reset();

    ZelOutParams out{};
    Bstr url = B("/sim/IOSYSTEM");
    ComPtr<IZelConnection> c;
    ASSERT_EQ(S_OK, factory->CreateConnection(nullptr, &out, url.get(), IID_IZelConnection,
                                              c.put_void()));
    factory.reset();
    // The delay keeps the asynchronous Get below unanswered while DllCanUnloadNow is asked for the
    // first time.
    ASSERT_EQ(S_OK, ExecuteSync(c.get(), "Set", "SimDelay", "-Delay 300 -Count 1").hr);
    auto cb = RecordingCallback::Make();
    ASSERT_EQ(S_OK, ExecuteAsync(c.get(), cb.get(), 1, "Get", "BlockStatus"));
    EXPECT_EQ(S_FALSE, exports_.DllCanUnloadNow());
    ASSERT_TRUE(cb->WaitFor(1));
    EXPECT_EQ(S_OK, cb->Calls().at(0).status);
    EXPECT_EQ(S_FALSE, exports_.DllCanUnloadNow()) << "the connection is alive";
    // No wait follows this release, so the delivery thread has to be finished by the time the
    // release returns.
    c.reset();
    EXPECT_EQ(S_OK, exports_.DllCanUnloadNow()) << "released, and its delivery thread ended";
}

}  // namespace
}  // namespace zel::conntest
