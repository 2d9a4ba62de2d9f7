/*
 * Creates service objects and brackets each test with runtime initialisation and the fake's
 * registration, which Bound relies on when it calls Init.
 */
#include "tests/support/ServiceFixture.h"

#include "com/ZelComObject.h"
#include "service/ZelIOSystemImpl.h"

namespace zeltest {

zel::ComPtr<IZelIOSystem> NewObject(int classVersion) {
    zel::ComPtr<IZelIOSystem> io;
    const HRESULT hr = classVersion == 1
                           ? zel::CreateComObject<CZelIOSystem>(IID_IZelIOSystem, io.put_void())
                           : zel::CreateComObject<CZelIOSystem2>(IID_IZelIOSystem, io.put_void());
    EXPECT_EQ(hr, S_OK) << "creating a service object";
    return io;
}

// Registration needs an initialised runtime, so it comes second.
void ServiceTest::SetUp() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(fake.Register(), S_OK);
}

void ServiceTest::TearDown() {
    // Revoked while the runtime is still up.
    fake.Revoke();
    CoUninitialize();
}

zel::ComPtr<IZelIOSystem> ServiceTest::Bound(int classVersion, const char* url) {
    zel::ComPtr<IZelIOSystem> io = NewObject(classVersion);
    // A failed Init is recorded as a test failure, but the object is still returned.
    if (io) {
        EXPECT_EQ(io->Init(Bstr(url).get()), S_OK) << "Init(" << url << ")";
    }
    return io;
}

}  // namespace zeltest
