// The gtest fixture of every test that runs service objects against the fake connection: the
// component runtime is initialised and the fake registered for each test, and revoked after it.
//
//   class BlockStatus : public zeltest::ServiceTest {};
//   TEST_F(BlockStatus, Reads) {
//       auto io = Bound();
//       fake.Answer(S_OK, OLESTR("-IsBlocked 1"));
//       ...
//   }
#pragma once

#include "service/types/ZelIOSystem.h"
#include "tests/support/FakeCallback.h"
#include "tests/support/FakeConnection.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

namespace zeltest {

inline constexpr const char* kUrl = "/ctrl/IOSYSTEM";

// A new service object of class ZelIOSystem (1) or ZelIOSystem2 (2), made through the
// object framework as the class objects make it.
zel::ComPtr<IZelIOSystem> NewObject(int classVersion = 2);

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A new object bound to url through the fake; a failed Init fails the test.
    zel::ComPtr<IZelIOSystem> Bound(int classVersion = 2, const char* url = kUrl);

    FakeConnection fake;
};

}  // namespace zeltest
