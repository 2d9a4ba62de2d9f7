// The registry calls the registrar and class loading rely on; the cross-lane cases run against
// Wine's real registry on win32, the file cases only against the native stand-in.
#include "platform/ZelPlatformTesting.h"
#include "tests/platform/RegistryKeys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using zel::testing::CreateKey;
using zel::testing::GetText;
using zel::testing::Key;
using zel::testing::OleString;
using zel::testing::SetText;

// Exercises the registry calls on keys beneath one test root in HKEY_CLASSES_ROOT. RegistryTest
// deletes that root before and after each test, and its cases cover creating, reading,
// enumerating, deleting and access rights. RegistryFileTest, built only off Windows, adds checks
// of the file that stores the keys: its text form, refused writes, damage and several writing
// processes. Those tests alter the file, its folder or the environment directly, and have to put
// them back before the shared TearDown deletes the root.
const OLECHAR* const kRoot = OLESTR("ZelPlatformTest");

// The results of the deletes are ignored because the root is often missing, which is reported as
// an error.
class RegistryTest : public ::testing::Test {
  protected:
    // Keys a crashed earlier run may have left in a real registry go first.
    void SetUp() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, kRoot); }
    void TearDown() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, kRoot); }

    // Any failure to open counts as missing, not only a key that was not found. The handle is
    // closed on return, so the check leaves nothing open.
    static bool Exists(const OLECHAR* path) {
        Key k;
        return RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, k.put()) == ERROR_SUCCESS;
    }

    // Constructed before SetUp and destroyed after TearDown, so both deletes of the root happen
    // while it is in place.
    zel::testing::ScopedRegistry registry_;
};

TEST_F(RegistryTest, KeysAndValuesRoundTripWithoutRegardToCase) {
    Key key;
    DWORD disposition = 0;
    // One call makes the whole path, including the levels above the last one.
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(OLESTR("ZelPlatformTest\\One\\Two"), key, &disposition));
    EXPECT_EQ(DWORD(REG_CREATED_NEW_KEY), disposition);
    // put() closes the first handle before the second is stored, so key can be reused without a
    // leak.
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(OLESTR("ZELPLATFORMTEST\\one\\TWO"), key, &disposition));
    EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disposition);

    const OleString path = OLESTR("/opt/zelio/libZelIOSystem.so");
    // Reads as 0x0A0B0C0D, four different bytes, so a swapped or lost byte would change the value
    // read back.
    const DWORD count = 0xA0B0C0D;
    ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), nullptr, path));
    ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), OLESTR("ThreadingModel"), OLESTR("Apartment")));
    ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), OLESTR("threadingmodel"), OLESTR("Both")))
        << "the same value under another case is replaced";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), OLESTR("Count"), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&count), 4));

    Key read;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, OLESTR("zelplatformtest\\ONE\\two"),
                                           0, KEY_READ, read.put()));
    EXPECT_EQ(path, GetText(read.get(), nullptr));
    EXPECT_EQ(path, GetText(read.get(), OLESTR(""))) << "an empty name is the default value";
    EXPECT_EQ(OleString(OLESTR("Both")), GetText(read.get(), OLESTR("THREADINGMODEL")));

    DWORD type = REG_NONE, value = 0, size = sizeof value;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(read.get(), OLESTR("count"), nullptr, &type,
                                              reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(DWORD(REG_DWORD), type);
    EXPECT_EQ(count, value);
    EXPECT_EQ(4u, size);

    Key missing;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CLASSES_ROOT, OLESTR("ZelPlatformTest\\No"),
                                                  0, KEY_READ, missing.put()));
    // put() sets the handle to null before the call, and a failed open must leave it so, or the
    // destructor would close a handle that was not opened.
    EXPECT_EQ(nullptr, missing.get());
    // With no type, data or size pointer the query only tells whether the value exists.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(read.get(), OLESTR("Absent"), nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, QueryReportsTheSizeAndRefusesShortBuffers) {
    Key key;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kRoot, key));
    const OleString text = OLESTR("Apartment");
    // The registry counts bytes and includes the NUL: nine characters and a NUL in 16-bit units
    // make 20.
    const DWORD bytes = DWORD((text.size() + 1) * sizeof(OLECHAR));
    ASSERT_EQ(ERROR_SUCCESS, SetText(key.get(), OLESTR("Model"), text));

    DWORD type = REG_NONE, size = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key.get(), OLESTR("Model"), nullptr, &type, nullptr, &size))
        << "no buffer: the size alone";
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(DWORD(REG_SZ), type);

    OLECHAR buf[32];
    // Fills the buffer with non-zero characters, so the later comparison as a NUL-terminated
    // string holds only if the query stored the NUL as well.
    for (OLECHAR& c : buf) c = OLECHAR('#');
    // Offers one character less than needed, 18 bytes for 20. The call must fail and still report
    // 20.
    size = bytes - sizeof(OLECHAR);
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(key.get(), OLESTR("Model"), nullptr, &type,
                                                reinterpret_cast<BYTE*>(buf), &size));
    EXPECT_EQ(bytes, size) << "a short buffer learns the size it needs";

    // size is both input and output, so it is set again before each call rather than left to what
    // the last one wrote.
    size = bytes;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), OLESTR("Model"), nullptr, &type,
                                              reinterpret_cast<BYTE*>(buf), &size));
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(text, OleString(buf));

    // A data buffer without a size pointer is refused, since the call could not know how much room
    // there is.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExW(key.get(), OLESTR("Model"), nullptr, &type,
                                                        reinterpret_cast<BYTE*>(buf), nullptr));
}

TEST_F(RegistryTest, EnumeratesSubkeysInNameOrder) {
    // Created in the order b, A, c, so the sorted result cannot be the creation order by chance.
    for (const OLECHAR* name : {OLESTR("ZelPlatformTest\\b"), OLESTR("ZelPlatformTest\\A"),
                                OLESTR("ZelPlatformTest\\c")}) {
        Key k;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(name, k));
    }
    Key root;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, kRoot, 0, KEY_READ, root.put()));
    std::vector<OleString> names;
    OLECHAR name[64];
    DWORD n = 64;
    // n goes in as the room in the buffer and comes out as the name's length, so each step must
    // set it back to 64 or the next name would be measured against the last one.
    for (DWORD i = 0; RegEnumKeyExW(root.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr) ==
                      ERROR_SUCCESS;
         ++i, n = 64) {
        EXPECT_EQ(OleString(name).size(), n) << "the length comes back without the NUL";
        names.push_back(name);
    }
    EXPECT_EQ((std::vector<OleString>{OLESTR("A"), OLESTR("b"), OLESTR("c")}), names);
    n = 64;
    // Three subkeys have the indexes 0 to 2, so 3 is the first past the end.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExW(root.get(), 3, name, &n, nullptr, nullptr, nullptr, nullptr));
    n = 1;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegEnumKeyExW(root.get(), 0, name, &n, nullptr, nullptr, nullptr, nullptr))
        << "one character needs room for its NUL";
}

TEST_F(RegistryTest, DeleteKeyTakesOnlyLeavesAndDeleteTreeTakesAll) {
    {
        // The block closes the handle before the deletes that follow.
        Key k;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(OLESTR("ZelPlatformTest\\One\\Two"), k));
        ASSERT_EQ(ERROR_SUCCESS, SetText(k.get(), OLESTR("v"), OLESTR("x")));
    }
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CLASSES_ROOT, OLESTR("ZelPlatformTest\\One")))
        << "a key with subkeys stays";
    EXPECT_TRUE(Exists(OLESTR("ZelPlatformTest\\One\\Two")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CLASSES_ROOT, OLESTR("ZelPlatformTest\\One\\Two")))
        << "a leaf goes with its values";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegDeleteKeyW(HKEY_CLASSES_ROOT, OLESTR("ZelPlatformTest\\One\\Two")));
    // Refused a moment ago, this now succeeds because its only subkey is gone.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CLASSES_ROOT, OLESTR("ZelPlatformTest\\One")));

    Key top;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(OLESTR("ZelPlatformTest\\Three\\Four"), top));
    // Moves top from the Four key to the test root; the deletes below act on the root through this
    // handle.
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kRoot, top));
    ASSERT_EQ(ERROR_SUCCESS, SetText(top.get(), OLESTR("kept?"), OLESTR("no")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(top.get(), OLESTR("KEPT?")));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(top.get(), OLESTR("kept?")));

    ASSERT_EQ(ERROR_SUCCESS, SetText(top.get(), OLESTR("gone"), OLESTR("soon")));
    // Emptying takes both the subkeys and the values but leaves the key, so the root still exists
    // and top can still be queried.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(top.get(), nullptr)) << "no subkey: empty the key";
    EXPECT_TRUE(Exists(kRoot));
    EXPECT_FALSE(Exists(OLESTR("ZelPlatformTest\\Three")));
    // GetText returns empty text for a value it cannot read, which here stands for a deleted one.
    EXPECT_EQ(OleString(), GetText(top.get(), OLESTR("gone")));

    ASSERT_EQ(ERROR_SUCCESS, CreateKey(OLESTR("ZelPlatformTest\\Five\\Six"), top));
    // top is still open on Six here, and an open handle must not keep the tree from being deleted.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CLASSES_ROOT, kRoot));
    EXPECT_FALSE(Exists(kRoot));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(HKEY_CLASSES_ROOT, kRoot));
}

TEST_F(RegistryTest, KeyOpenedForReadingCannotChange) {
    Key made;
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(kRoot, made));
    Key read;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, kRoot, 0, KEY_READ, read.put()));
    // The right to write comes from how the handle was opened, not from the key: made is open on
    // the same key with full access.
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetText(read.get(), OLESTR("v"), OLESTR("x")));
    // Read through the other handle, to confirm that the refused write left nothing behind.
    EXPECT_EQ(OleString(), GetText(made.get(), OLESTR("v")));
}

#ifndef _WIN32

// The file behind the stand-in: only on the native lane.
class RegistryFileTest : public RegistryTest {
  protected:
    // Reads the bytes as stored, without newline conversion. A file that cannot be opened gives an
    // empty string.
    std::string Contents() const {
        std::ifstream in(registry_.file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(RegistryFileTest, FileIsReadableTextAndKeepsAnyText) {
    // Mixes what a line-based quoted format has to escape, a quote, a backslash, a newline and a
    // tab, with a character outside ASCII.
    const OleString odd = OLESTR("quote\" back\\slash\nline \u00e9 tab\t end");
    {
        Key k;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(OLESTR("ZelPlatformTest\\100%\\InprocServer32"), k));
        ASSERT_EQ(ERROR_SUCCESS, SetText(k.get(), nullptr, OLESTR("/opt/lib.so")));
        ASSERT_EQ(ERROR_SUCCESS, SetText(k.get(), OLESTR("odd \"name\""), odd));
        const DWORD n = 26;
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k.get(), OLESTR("Count"), 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&n), 4));
        const BYTE blob[] = {1, 2, 0xFE};
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k.get(), OLESTR("Blob"), 0, 3, blob, 3));
    }
    const std::string text = Contents();
    // The percent sign in the key name is stored as %25, and @ stands for the default value. Only
    // the start of that line is compared, up to the sz: mark.
    EXPECT_NE(std::string::npos, text.find("[ZelPlatformTest\\100%25\\InprocServer32]\n@=sz:"))
        << text;
    // 26 is 1a in hexadecimal, written with eight digits.
    EXPECT_NE(std::string::npos, text.find("\"Count\"=dword:0000001a\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\"Blob\"=hex(3):01,02,fe\n")) << text;

    Key k;  // every call reads the file again, so this reads what was written
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CLASSES_ROOT, OLESTR("ZelPlatformTest\\100%\\InprocServer32"), 0,
                            KEY_READ, k.put()));
    EXPECT_EQ(odd, GetText(k.get(), OLESTR("odd \"name\"")));
    BYTE blob[8];
    DWORD type = 0, size = sizeof blob;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(k.get(), OLESTR("Blob"), nullptr, &type, blob, &size));
    // The type number 3 and the three bytes must come back as given, since binary data has no NUL
    // to mark its end.
    EXPECT_EQ(3u, type);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0xFE, blob[2]);
}

TEST_F(RegistryFileTest, UnwritableFileRefusesChangesAndKeepsWhatWasThere) {
    {
        Key k;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(kRoot, k));
        ASSERT_EQ(ERROR_SUCCESS, SetText(k.get(), OLESTR("v"), OLESTR("before")));
    }
    const std::string before = Contents();
    // Takes write permission from the folder and leaves the file's own mode alone.
    ASSERT_EQ(0, chmod(registry_.folder().c_str(), 0555));
    // Root passes this check despite the mode, and the refusals below would then not occur. The
    // mode is put back before skipping so that cleanup can write.
    if (access(registry_.folder().c_str(), W_OK) == 0) {
        chmod(registry_.folder().c_str(), 0755);
        GTEST_SKIP() << "this user writes to read-only folders (root)";
    }
    Key k;
    // Opening with full access succeeds, so the refusal must come from the change itself.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, kRoot, 0, KEY_ALL_ACCESS, k.put()))
        << "reading needs no write access";
    EXPECT_EQ(ERROR_ACCESS_DENIED, SetText(k.get(), OLESTR("v"), OLESTR("after")));
    Key made;
    EXPECT_EQ(ERROR_ACCESS_DENIED, CreateKey(OLESTR("ZelPlatformTest\\New"), made));
    EXPECT_EQ(OleString(OLESTR("before")), GetText(k.get(), OLESTR("v")));
    // Restored before TearDown, which has to write to delete the test root.
    chmod(registry_.folder().c_str(), 0755);
    EXPECT_EQ(before, Contents());
}

TEST_F(RegistryFileTest, FolderThatCannotHoldFilesRefusesChanges) {
    // /proc/self refuses new files even to root; a regular file cannot be a folder.
    const std::string plainFile = registry_.folder() + "/plain";
    std::ofstream(plainFile) << "x";
    // The second path uses a regular file as if it were a folder, which fails for any user, so
    // unlike the test above this one needs no check for root.
    for (const std::string& file : {std::string("/proc/self/zel-registry"), plainFile + "/reg"}) {
        SCOPED_TRACE(file);
        // Points the registry at another file while the test runs; the calls that follow must use
        // the new path.
        setenv("ZEL_REGISTRY", file.c_str(), 1);
        Key k;
        EXPECT_EQ(ERROR_ACCESS_DENIED, CreateKey(kRoot, k));
        EXPECT_EQ(nullptr, k.get());
        // Writes straight to the predefined root, with no key created first. The 4 bytes are one
        // 16-bit character and its NUL.
        EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(HKEY_CLASSES_ROOT, OLESTR("v"), 0, REG_SZ,
                                                      reinterpret_cast<const BYTE*>(u"x"), 4));
        // A registry file that does not exist reads as an empty registry, so the answer is not
        // found rather than access denied.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND,
                  RegOpenKeyExW(HKEY_CLASSES_ROOT, kRoot, 0, KEY_READ, k.put()));
    }
    // Returns to the fixture's own file, so TearDown works on that one and not on the last
    // unusable path.
    setenv("ZEL_REGISTRY", registry_.file().c_str(), 1);
}

TEST_F(RegistryFileTest, DamagedFileIsReportedAndNeverOverwritten) {
    // A valid key line followed by a line that is no value, so the damage shows only after part of
    // the file has been read.
    const std::string damaged = "[ZelPlatformTest]\nnot a value line\n";
    std::ofstream(registry_.file()) << damaged;
    Key k;
    EXPECT_EQ(ERROR_BADDB, CreateKey(OLESTR("ZelPlatformTest\\New"), k));
    EXPECT_EQ(ERROR_BADDB, RegOpenKeyExW(HKEY_CLASSES_ROOT, kRoot, 0, KEY_READ, k.put()));
    // Compares the whole file, so neither the refused creation nor the read may have repaired or
    // cut it.
    EXPECT_EQ(damaged, Contents());
    // Removes the damaged file so that TearDown starts from an empty registry instead of one it
    // cannot read.
    std::remove(registry_.file().c_str());
}

TEST_F(RegistryFileTest, WritersInSeveralProcessesLoseNothing) {
    constexpr int kProcesses = 3, kKeys = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child does its writes and leaves from inside this block; otherwise it would carry on
        // with the parent's loop and checks.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kKeys; ++i) {
                const std::string name =
                    "ZelPlatformTest\\p" + std::to_string(p) + "k" + std::to_string(i);
                const OleString wide(name.begin(), name.end());
                Key k;
                // Adds 1 for each failed creation. The total is at most 20, which fits in the exit
                // status that carries it to the parent.
                failures += CreateKey(wide.c_str(), k) != ERROR_SUCCESS;
            }
            // Ends the child without running destructors or exit handlers, so it does not take
            // down the fixture whose registry the parent and the other children still use.
            _exit(failures);
        }
        children.push_back(pid);
    }
    // All children must have finished before the keys are counted, or the count could miss writes
    // still to come.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Key root;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, kRoot, 0, KEY_READ, root.put()));
    DWORD count = 0;
    OLECHAR name[64];
    // count is both the index asked for and the number found so far, while n is set back to the
    // buffer size for each name.
    for (DWORD n = 64; RegEnumKeyExW(root.get(), count, name, &n, nullptr, nullptr, nullptr,
                                     nullptr) == ERROR_SUCCESS;
         n = 64)
        ++count;
    // The names differ in process and key number, p0k0 to p2k19, which makes 60 keys. A writer
    // that stored an outdated copy over another's change would leave fewer.
    EXPECT_EQ(DWORD(kProcesses * kKeys), count);
}

#endif  // the file tests

}  // namespace
