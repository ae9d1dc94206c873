// Whole registry subtrees: written from a KeyImage and read back byte for byte, found,
// deleted with everything below them, and replaced without losing the old one when the
// new one cannot be written; in a real hive of a scratch home.
#include "tools/setup/RegistryTree.h"
#include "tools/setup/RegistryInstall.h"

#include "tools/setup/tests/SetupTestHome.h"

#include <gtest/gtest.h>

namespace setup {
namespace {

using namespace platform;
using namespace platform::reg;

// Exercises the registry functions against a real hive in a scratch home, so a test starts without
// the key under test. Sample builds an image, WriteKeyTree stores it, and ReadKeyTree brings it
// back for SameTree to compare. The install tests use the same round trip to see what is left
// after a success, a refusal part way or a clash with an existing key. Sample's top name and the
// path in location must stay equal, because writing takes the path from the image while reading,
// deleting and installing take it from location.
class RegistryTreeTest : public testing::ScratchHome {
protected:

    // Gathers the awkward cases in five keys, the top included: a string without its NUL, a number
    // with zero bytes, a filled and an empty list, and keys named "/" and "<Angle Brackets>". The
    // slash is an ordinary character in a key name; only the backslash separates keys.
    static KeyImage Sample() {
        KeyImage top{"SOFTWARE\\Test\\Top", {}, {}};
        top.Set(StringValue("Command", "run it"));
        KeyImage& child = top.AddKey("Child");
        child.Set(StringValueWithoutNul("Bare", "no nul"))
            .Set(DwordValue("Number", 0x100000))
            .Set(MultiStringValue("List", {"/a/Standard", "/b/CGI"}))
            .Set(MultiStringValue("Empty", {}));
        child.AddKey("/").AddKey("deep").Set(StringValue("Standard", "/srv/icons"));
        top.AddKey("<Angle Brackets>");
        return top;
    }

    const KeyLocation location{HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SOFTWARE\\Test\\Top"};
};

// Compares values by position but subkeys by name, so the order of values counts and the order of
// subkeys does not. It stops at the first mismatch and describes it in difference, which is left
// untouched when the trees are equal. The names of the two top keys are not compared.
bool SameTree(const KeyImage& a, const KeyImage& b, std::string& difference) {
    if (a.values.size() != b.values.size()) {
        difference = a.name + ": value counts differ";
        return false;
    }
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const ValueImage& x = a.values[i];
        const ValueImage& y = b.values[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data) {
            difference = a.name + "\\" + x.name + " differs";
            return false;
        }
    }
    // With equal counts, finding every subkey of a in b is enough; the reverse search is not
    // needed.
    if (a.subkeys.size() != b.subkeys.size()) {
        difference = a.name + ": subkey counts differ";
        return false;
    }
    for (const KeyImage& sub : a.subkeys) {
        const KeyImage* other = b.FindKey(sub.name);
        if (!other) {
            difference = "missing " + sub.name;
            return false;
        }
        if (!SameTree(sub, *other, difference)) return false;
    }
    return true;
}

TEST_F(RegistryTreeTest, WrittenTreeReadsBackWithTheSameBytes) {
    const KeyImage image = Sample();
    std::vector<std::string> reported;
    const RegistryResult written = WriteKeyTree(
        HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", image,
        [&](const std::string& path, const KeyImage&) { reported.push_back(path); });
    ASSERT_TRUE(written.ok()) << written.Message();
    // The callback must run once for each key, and the top key comes first, with the root's
    // display name in front of its path.
    EXPECT_EQ(reported.size(), image.KeyCount());
    EXPECT_EQ(reported.front(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Top");

    KeyImage read;
    const RegistryResult result = ReadKeyTree(location, read);
    ASSERT_TRUE(result.ok()) << result.Message();
    std::string difference;
    EXPECT_TRUE(SameTree(image, read, difference)) << difference;

    // The string stored without its NUL keeps its exact length.
    UniqueKey child;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Top\\Child", child.out()), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Passing no buffer asks for the type and size alone. "no nul" has six characters, so a size
    // of 7 would mean that a NUL had been added.
    ASSERT_EQ(RegQueryValueEx(child.get(), "Bare", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 6u);
}

TEST_F(RegistryTreeTest, ExistsOnlyOnceWritten) {
    // Starts as the opposite of the expected answer, so the check fails if KeyExists leaves the
    // variable alone.
    bool exists = true;
    ASSERT_TRUE(KeyExists(location, exists).ok());
    EXPECT_FALSE(exists);
    ASSERT_TRUE(WriteKeyTree(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", Sample(), nullptr).ok());
    ASSERT_TRUE(KeyExists(location, exists).ok());
    EXPECT_TRUE(exists);
}

TEST_F(RegistryTreeTest, DeleteRemovesEverythingBelowAndLeavesTheParent) {
    ASSERT_TRUE(WriteKeyTree(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", Sample(), nullptr).ok());
    // The sibling gives the parent key another child. If it can still be opened after the
    // deletion, the parent is still there and nothing beside Top was taken along.
    UniqueKey sibling;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Sibling", sibling.out(), &disposition),
              ERROR_SUCCESS);

    const RegistryResult deleted = DeleteKeyTree(location);
    ASSERT_TRUE(deleted.ok()) << deleted.Message();
    bool exists = true;
    ASSERT_TRUE(KeyExists(location, exists).ok());
    EXPECT_FALSE(exists);
    UniqueKey parent;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test\\Sibling", parent.out()), ERROR_SUCCESS);

    // Deleting what is not there is not an error.
    EXPECT_TRUE(DeleteKeyTree(location).ok());
}

TEST_F(RegistryTreeTest, ReadingAMissingKeyNamesIt) {
    KeyImage read;
    const RegistryResult result = ReadKeyTree(location, read);
    // The error code is compared as well as the text, since a caller can tell a missing key from
    // other failures only by the code.
    EXPECT_EQ(result.error, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(result.Message().find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Top"), std::string::npos);
}

// An image the registry refuses part way: a value name longer than 255 characters.
KeyImage Unwritable() {
    KeyImage top{"SOFTWARE\\Test\\Top", {}, {}};
    // This value and the key "Written" are valid and stand before the refused one, so there is
    // something to undo when the write fails.
    top.Set(StringValue("Command", "new"));
    top.AddKey("Written").Set(DwordValue("Number", 1));
    top.AddKey("Refused").Set(StringValue(std::string(300, 'n'), "x"));
    return top;
}

TEST_F(RegistryTreeTest, InstallReplacesTheOldKeyWhole) {
    ASSERT_TRUE(WriteKeyTree(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", Sample(), nullptr).ok());
    KeyImage replacement{"SOFTWARE\\Test\\Top", {}, {}};
    replacement.Set(StringValue("Command", "new"));
    std::size_t deletedKeys = 0;
    std::string problem;
    // The third argument, true, allows an existing key to be replaced. The second callback
    // receives the number of keys deleted, which must match the old tree and not the single key of
    // the new one.
    ASSERT_TRUE(InstallKeyTree(location, replacement, true, nullptr,
                               [&](std::size_t keys) { deletedKeys = keys; }, problem))
        << problem;
    EXPECT_EQ(deletedKeys, Sample().KeyCount());
    KeyImage read;
    ASSERT_TRUE(ReadKeyTree(location, read).ok());
    std::string difference;
    EXPECT_TRUE(SameTree(replacement, read, difference)) << difference;
}

TEST_F(RegistryTreeTest, FailedReplacementPutsTheOldKeyBack) {
    const KeyImage old = Sample();
    ASSERT_TRUE(WriteKeyTree(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", old, nullptr).ok());
    std::string problem;
    // Both callbacks are null here, so reporting is optional. The problem text must carry two
    // things: why the write failed and what became of the old key.
    EXPECT_FALSE(InstallKeyTree(location, Unwritable(), true, nullptr, nullptr, problem));
    EXPECT_NE(problem.find("cannot write value"), std::string::npos) << problem;
    EXPECT_NE(problem.find("the previous installation was restored"), std::string::npos) << problem;

    KeyImage read;
    ASSERT_TRUE(ReadKeyTree(location, read).ok());
    std::string difference;
    // The comparison with the old image shows that the restored key is complete and that nothing
    // of the refused tree, such as the key "Written", remains in it.
    EXPECT_TRUE(SameTree(old, read, difference)) << difference;
}

TEST_F(RegistryTreeTest, FailedFreshInstallLeavesNoKey) {
    std::string problem;
    // With false there is no old key to bring back, so undoing the write means removing what was
    // written.
    EXPECT_FALSE(InstallKeyTree(location, Unwritable(), false, nullptr, nullptr, problem));
    EXPECT_NE(problem.find("the partly written key was removed"), std::string::npos) << problem;
    bool exists = true;
    ASSERT_TRUE(KeyExists(location, exists).ok());
    EXPECT_FALSE(exists);
}

TEST_F(RegistryTreeTest, InstallDoesNotWriteIntoAKeyThatAppearedMeanwhile) {
    const KeyImage theirs = Sample();
    ASSERT_TRUE(WriteKeyTree(HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", theirs, nullptr).ok());
    KeyImage ours{"SOFTWARE\\Test\\Top", {}, {}};
    ours.Set(StringValue("Command", "ours"));
    std::string problem;
    // The key exists although the caller passed false. The call must fail without writing, and its
    // cleanup must not remove a key that it did not make, unlike in the failed fresh install
    // above.
    EXPECT_FALSE(InstallKeyTree(location, ours, false, nullptr, nullptr, problem));
    EXPECT_NE(problem.find("was made by someone else meanwhile"), std::string::npos) << problem;
    EXPECT_NE(problem.find("it was left as it is"), std::string::npos) << problem;
    KeyImage read;
    ASSERT_TRUE(ReadKeyTree(location, read).ok());
    std::string difference;
    // A single value written by mistake would show here, because "Command" has different data in
    // the two images.
    EXPECT_TRUE(SameTree(theirs, read, difference)) << difference;
}

}  // namespace
}  // namespace setup
