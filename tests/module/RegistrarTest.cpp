// The registrar against the registry of the lane: what a script writes and removes, and that a
// malformed script touches nothing.
#include "com/ZelRegistrar.h"
#include "tests/module/RegistryView.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zeltest::Ole;
using zeltest::OleString;

constexpr const char* kRoot = "ZelRegistrarTest";

// Both modes run with the same two replacements. The module path holds an apostrophe on purpose:
// it arrives through %MODULE% and must come out as C:\dir\it's.dll, although an apostrophe written
// in the script itself has to be doubled.
HRESULT Run(const std::string& script, zel::RegistryMode mode) {
    const zel::Replacement reps[] = {{OLESTR("MODULE"), OLESTR("C:\\dir\\it's.dll")},
                                     {OLESTR("NAME"), OLESTR("Thing")}};
    return zel::RunRegistryScript(script, mode, reps, 2);
}
HRESULT Register(const std::string& script) {
    return Run(script, zel::RegistryMode::Register);
}
HRESULT Unregister(const std::string& script) {
    return Run(script, zel::RegistryMode::Unregister);
}

// The tree is deleted before each test as well as after it, so that keys left by an interrupted
// run cannot show up in the dumps. The tests share one key and must not run at the same time
// against one registry.
class Registrar : public ::testing::Test {
  protected:
    void SetUp() override { zeltest::DeleteTree(kRoot); }
    void TearDown() override { zeltest::DeleteTree(kRoot); }
    // Shows keys and their default strings only. Named values such as ThreadingModel or Count do
    // not appear and need ReadString or ReadDword.
    static std::string Tree() { return zeltest::DumpTree(kRoot); }
};

// Covers the script's forms in one tree: '' for one quote, %% for one percent sign, a name in
// quotes, a key without a value, and numbers in hexadecimal and decimal. Tests below rely on Plain
// having no flag, Kept being NoRemove and Fresh being ForceRemove.
constexpr const char* kScript = R"(HKCR
{
    ZelRegistrarTest = s 'Top'
    {
        'Quoted Name' = s 'it''s %NAME%'
        Plain
        Server = s '%MODULE%'
        {
            val ThreadingModel = s 'Both'
            val Count = d 0x2A
        }
        NoRemove Kept
        {
            val Flag = d 7
        }
        ForceRemove Fresh = s 'new'
        {
            Leaf = s '100%%'
        }
    }
}
)";

TEST_F(Registrar, RegistrationWritesKeysDefaultAndNamedValues) {
    ASSERT_EQ(Register(kScript), S_OK);
    // Siblings are sorted by name, not listed in script order: Fresh comes last in the script and
    // first here.
    EXPECT_EQ(Tree(),
              "ZelRegistrarTest = Top\n"
              "ZelRegistrarTest\\Fresh = new\n"
              "ZelRegistrarTest\\Fresh\\Leaf = 100%\n"
              "ZelRegistrarTest\\Kept\n"
              "ZelRegistrarTest\\Plain\n"
              "ZelRegistrarTest\\Quoted Name = it's Thing\n"
              "ZelRegistrarTest\\Server = C:\\dir\\it's.dll\n");
    EXPECT_EQ(zeltest::ReadString("ZelRegistrarTest\\Server", "ThreadingModel"), "Both");
    EXPECT_EQ(zeltest::ReadDword("ZelRegistrarTest\\Server", "Count"), 42u);
    EXPECT_EQ(zeltest::ReadDword("ZelRegistrarTest\\Kept", "Flag"), 7u);
}

// The second run meets every key of the first, and Fresh is cleared and written again. The
// comparison covers keys and default strings, not named values.
TEST_F(Registrar, RegisteringTwiceGivesTheSameEntries) {
    ASSERT_EQ(Register(kScript), S_OK);
    const std::string once = Tree();
    ASSERT_EQ(Register(kScript), S_OK);
    EXPECT_EQ(Tree(), once);
}

TEST_F(Registrar, ForceRemoveClearsWhatWasBeneathBeforeWriting) {
    // WriteKey also creates Stale, the key in between, so ForceRemove has two levels to clear.
    // Plain carries no flag, so the foreign key beneath it has to survive the same registration.
    zeltest::WriteKey("ZelRegistrarTest\\Fresh\\Stale\\Older", "x");
    zeltest::WriteKey("ZelRegistrarTest\\Plain\\Foreign", "y");
    ASSERT_EQ(Register(kScript), S_OK);
    const std::string tree = Tree();
    EXPECT_EQ(tree.find("Stale"), std::string::npos) << tree;
    EXPECT_NE(tree.find("ZelRegistrarTest\\Plain\\Foreign = y"), std::string::npos) << tree;
}

TEST_F(Registrar, UnregistrationRemovesScriptKeysButKeepsNoRemoveAndForeignKeys) {
    ASSERT_EQ(Register(kScript), S_OK);
    zeltest::WriteKey("ZelRegistrarTest\\Kept\\Foreign", "mine");
    // Kept and Fresh each get a key the script does not know. Only the one under Fresh may go,
    // because ForceRemove takes the whole subtree at unregistration too.
    zeltest::WriteKey("ZelRegistrarTest\\Fresh\\Foreign", "gone with its ForceRemove parent");
    ASSERT_EQ(Unregister(kScript), S_OK);
    // The top key stays because Kept (NoRemove) is still in it.
    EXPECT_EQ(Tree(),
              "ZelRegistrarTest = Top\n"
              "ZelRegistrarTest\\Kept\n"
              "ZelRegistrarTest\\Kept\\Foreign = mine\n");
    // NoRemove protects the key, not the values the script put in it: Flag was 7 and is gone.
    EXPECT_EQ(zeltest::ReadDword("ZelRegistrarTest\\Kept", "Flag"), std::nullopt);
}

TEST_F(Registrar, UnregistrationOfMissingEntriesSucceeds) {
    // The first call finds no key at all. The last one finds what an unregistration leaves, the
    // top key and Kept, and must succeed without changing them.
    EXPECT_EQ(Unregister(kScript), S_OK);
    ASSERT_EQ(Register(kScript), S_OK);
    EXPECT_EQ(Unregister(kScript), S_OK);
    const std::string after = Tree();
    EXPECT_EQ(Unregister(kScript), S_OK);
    EXPECT_EQ(Tree(), after);
}

// Registration removes Old together with Sub and leaves the bare top key. Old is then written anew
// to show that unregistration skips the Delete line; the top key stays too, since Old is still
// inside it.
TEST_F(Registrar, DeleteRemovesAKeyOnRegistrationAndNothingOnUnregistration) {
    zeltest::WriteKey("ZelRegistrarTest\\Old\\Sub", "x");
    const std::string script = "HKEY_CLASSES_ROOT {\n ZelRegistrarTest {\n Delete Old\n } \n}\n";
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_EQ(Tree(), "ZelRegistrarTest\n");
    zeltest::WriteKey("ZelRegistrarTest\\Old", "y");
    ASSERT_EQ(Unregister(script), S_OK);
    EXPECT_EQ(Tree(), "ZelRegistrarTest\nZelRegistrarTest\\Old = y\n");
}

// Each script is malformed somewhere after a well-formed first key: nothing may be written.
TEST_F(Registrar, MalformedScriptFailsAndWritesNothing) {
    // Leaves the root block open, so most cases end with a brace that closes it and the named
    // fault is the one that remains. In "unclosed key block" the single brace closes Sub and the
    // root stays open; in "stray brace" the second one is too many. 4294967296 is one more than a
    // DWORD holds.
    const std::string head = "HKCR\n{\n ZelRegistrarTest = s 'Top'\n";
    const struct {
        const char* what;
        std::string script;
    } cases[] = {
        {"other root", "HKLM\n{\n ZelRegistrarTest\n}\n"},
        {"no block after root", "HKCR ZelRegistrarTest\n"},
        {"unclosed root block", head},
        {"unclosed key block", head + " Sub\n {\n}\n"},
        {"unterminated quote", head + " 'Sub\n}\n"},
        {"unknown replacement", head + " Sub = s '%OTHER%'\n}\n"},
        {"unclosed replacement", head + " Sub = s '%MODULE'\n}\n"},
        {"value type", head + " Sub = b '01'\n}\n"},
        {"no value after =", head + " Sub =\n}\n"},
        {"val without =", head + " Sub\n {\n val Name s 'x'\n }\n}\n"},
        {"number", head + " Sub = d 12x\n}\n"},
        {"number too large", head + " Sub = d 4294967296\n}\n"},
        {"Delete with NoRemove", head + " NoRemove Delete Sub\n}\n"},
        {"flag without name", head + " ForceRemove\n}\n"},
        {"stray brace", head + "}\n}\n"},
        {"non-ASCII", head + " Sub = s 'gr\xC3\xBC\xC3\x9F'\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Register(c.script), E_FAIL);
        // Empty means that even the top key is absent, though it comes well-formed before the
        // fault in the scripts built on head. A registrar that wrote while it was still parsing
        // would fail here.
        EXPECT_EQ(Tree(), "");
        EXPECT_EQ(Unregister(c.script), E_FAIL);
    }
}

// Changes the case of the root, the flag, val and the string type, and sets the opening braces on
// the line of their key.
TEST_F(Registrar, KeywordsAndRootNamesIgnoreCase) {
    ASSERT_EQ(Register("hkcr {\n ZelRegistrarTest {\n noremove A {\n VAL v = S 'x'\n }\n }\n}\n"),
              S_OK);
    EXPECT_EQ(zeltest::ReadString("ZelRegistrarTest\\A", "v"), "x");
}

}  // namespace
