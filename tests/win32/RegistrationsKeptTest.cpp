// What each Windows test program relies on to leave the shared prefix as it found it: changes to
// our registrations made while a RegistrationsKept lives are undone when it goes.
#include "connection/ZelConnection.h"
#include "service/types/ZelIOSystem.h"
#include "tests/module/RegistrationEntries.h"
#include "tests/module/RegistryView.h"
#include "tests/support/RegistrationsKept.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kConnectionClass = "CLSID\\" + zeltest::Braced(CLSID_ZelConnectionFactory);
const std::string kNewProgId = "ZelConnection.KeptProbe";
const std::string kForeignProgId = "ZelKeptProbe.Foreign";  // not a name of ours

TEST(RegistrationsKept, PutsBackChangedAndRemovedKeysAndRemovesNewOnes) {
    // Known starting content replaces whatever the prefix held, so the dumps taken below describe
    // exactly these two trees.
    zeltest::DeleteTree(kConnectionClass);
    zeltest::DeleteTree(zeltest::TypeLibKey());
    zeltest::WriteKey(kConnectionClass + "\\InprocServer32", "before.dll");
    zeltest::WriteKey(zeltest::TypeLibKey() + "\\1.0", "before library");
    const std::string classBefore = zeltest::DumpTree(kConnectionClass);
    const std::string libraryBefore = zeltest::DumpTree(zeltest::TypeLibKey());
    {
        // The guard has to be constructed before the first change, since it restores the state it
        // finds then. The changes cover a changed value, an added subkey, a removed tree and a new
        // ProgID.
        zeltest::RegistrationsKept kept;
        zeltest::WriteKey(kConnectionClass + "\\InprocServer32", "after.dll");
        zeltest::WriteKey(kConnectionClass + "\\Added", "x");
        zeltest::DeleteTree(zeltest::TypeLibKey());
        zeltest::WriteKey(kNewProgId + "\\CLSID", zeltest::Braced(CLSID_ZelConnectionFactory));
        // This name is outside our own registrations, so the change must survive the guard.
        zeltest::WriteKey(kForeignProgId, "someone else's");
    }
    EXPECT_EQ(zeltest::DumpTree(kConnectionClass), classBefore);
    EXPECT_EQ(zeltest::DumpTree(zeltest::TypeLibKey()), libraryBefore);
    EXPECT_FALSE(zeltest::KeyExists(kNewProgId));
    EXPECT_TRUE(zeltest::KeyExists(kForeignProgId)) << "only our own registrations are kept";

    // The guard has left these three trees in place, so the test removes them itself.
    zeltest::DeleteTree(kForeignProgId);
    zeltest::DeleteTree(kConnectionClass);
    zeltest::DeleteTree(zeltest::TypeLibKey());
}

TEST(RegistrationsKept, RemovesClassesThatWereNotThere) {
    // The class is absent when the guard starts, so restoring means deleting the whole key, not
    // writing back an earlier value.
    zeltest::DeleteTree(kConnectionClass);
    {
        zeltest::RegistrationsKept kept;
        zeltest::WriteKey(kConnectionClass + "\\InprocServer32", "new.dll");
    }
    EXPECT_FALSE(zeltest::KeyExists(kConnectionClass));
}

}  // namespace
