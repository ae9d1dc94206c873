// Directory-listing settings and display options: the fall-back chain of the lookups,
// the default options, per-file options and their pruning.
#include "RulesTestSupport.h"

#include "cfgmate/DirList.h"

namespace cfgmate::testing {
namespace {

// Runs the directory-listing calls against a registry seeded by ListingTree and checks both what
// they store and what they return. DisplayLookup feeds one table of cases through the three
// display lookups; the DirList tests cover reading, writing, refusals and key removal. Setters are
// checked twice: in the registry straight after the call, then through the lookups once Settle()
// has let the cache catch up. Leaving out that wait would let a lookup answer from the old
// settings. Tests that change the registry directly detach and attach again instead.
const std::string kListing = "Parameters\\DocumentTrees\\1\\<DirListProps>";
const std::string kDefaults = kListing + "\\<DefaultOptions>";

// The pattern takes everything from the first dot, so archive.tar.gz gives *.tar.gz and not *.gz.
// A name without a dot comes back unchanged and acts as an exact name.
TEST(DisplayPattern, FromTheFirstDot) {
    EXPECT_EQ(DisplayPattern("a.gif"), "*.gif");
    EXPECT_EQ(DisplayPattern("archive.tar.gz"), "*.tar.gz");
    EXPECT_EQ(DisplayPattern(".profile"), "*.profile");
    EXPECT_EQ(DisplayPattern("Makefile"), "Makefile");
    // Three names are replaced as whole strings by the key names that hold their options. "..."
    // begins like ".." but is an ordinary file name and stays as it is.
    EXPECT_EQ(ListingKeyName(".."), "<Parent Dir>");
    EXPECT_EQ(ListingKeyName(" "), "<Title Spacer>");
    EXPECT_EQ(ListingKeyName("/"), "\\");
    EXPECT_EQ(ListingKeyName("..."), "...");
}

// A visible of -1 and the text "<Default>" stand for "not set"; the setters then remove the value
// instead of storing it.
FormatOpts Options(const std::string& name, int32_t visible, const std::string& icon,
                   const std::string& description) {
    FormatOpts opts{};
    Fill(opts.name, name);
    opts.visible = visible;
    Fill(opts.icon, icon);
    Fill(opts.description, description);
    return opts;
}

// Defaults: *.gif, *.tar.gz, *.gz, "<Default File>", "<Parent Dir>", "<Title Spacer>" and
// readme.txt; no "<Sub Dir>". Own options: /docs/notes.txt (a description) and /docs
// itself (an icon).
class ListingTree : public RulesHome {
protected:
    void PrepareRegistry() override {
        // A negative number or a null pointer leaves the value out of the key altogether. Absent
        // values are what make a lookup go on to the next step, so *.gif with its icon alone takes
        // Visible and Description from "<Default File>".
        auto entry = [&](const std::string& path, int32_t visible, const char* icon,
                         const char* description) {
            reg::UniqueKey key = CreateKey(path);
            // Zero is a real setting and is stored; "<Title Spacer>" relies on this to be reported
            // as not visible.
            if (visible >= 0) SetDword(key.get(), "Visible", visible);
            if (icon) SetString(key.get(), "Icon", icon);
            if (description) SetString(key.get(), "Description", description);
        };
        entry(kDefaults + "\\*.gif", -1, "gif.gif", nullptr);
        entry(kDefaults + "\\*.tar.gz", -1, "tgz.gif", nullptr);
        // With both *.tar.gz and *.gz present, archive.tar.gz shows which dot counts: tgz.gif for
        // the first, gz.gif for the last.
        entry(kDefaults + "\\*.gz", -1, "gz.gif", nullptr);
        entry(kDefaults + "\\<Default File>", 1, "file.gif", "A file");
        entry(kDefaults + "\\<Parent Dir>", -1, "back.gif", nullptr);
        entry(kDefaults + "\\<Title Spacer>", 0, "blank.gif", nullptr);
        entry(kDefaults + "\\readme.txt", -1, nullptr, "Read me");
        // The root directory is a key named "/" of its own below the tree, and each path part is a
        // further level. Options of a file or directory sit in a "<DirListProps>" key beneath its
        // own key.
        entry("Parameters\\DocumentTrees\\1\\/\\docs\\notes.txt\\<DirListProps>", -1, nullptr,
              "My notes");
        entry("Parameters\\DocumentTrees\\1\\/\\docs\\<DirListProps>", -1, "folder-own.gif",
              nullptr);
    }
};

// Chooses which of the three lookup calls a table row goes through.
enum class Option { Visible, Icon, Description };

struct LookupCase {
    // Becomes the test's name suffix, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    const char* dir;
    const char* entry;
    int32_t isSubDir;
    Option option;
    // The expected return code; unless it is RM_OK, the text of the row is not compared.
    int32_t result;
    const char* text;   // Icon, Description; for Visible the decimal value
};

class DisplayLookup : public ListingTree, public ::testing::WithParamInterface<LookupCase> {};

// All three lookups share one table because the number from the Visible lookup is turned into
// text, which leaves a single comparison at the end.
TEST_P(DisplayLookup, FallsBackInOrder) {
    const LookupCase& c = GetParam();
    char text[256];
    // These starting values match no expected text, so a call that returns RM_OK without writing
    // its output fails the comparison.
    std::strcpy(text, "untouched");
    int32_t visible = -7;
    int32_t result = 0;
    switch (c.option) {
    case Option::Visible:
        result = RMGetDirListVisible(1, c.dir, c.entry, c.isSubDir, &visible);
        std::snprintf(text, sizeof text, "%d", visible);
        break;
    case Option::Icon: result = RMGetDirListIcon(1, c.dir, c.entry, c.isSubDir, text); break;
    case Option::Description:
        result = RMGetDirListDescription(1, c.dir, c.entry, c.isSubDir, text);
        break;
    }
    EXPECT_EQ(result, c.result);
    if (c.result == RM_OK) {
        EXPECT_STREQ(text, c.text);
    }
}

// For a.gif the icon comes from *.gif, while a.txt finds no *.txt and falls to "<Default File>",
// file.gif. A sub-directory named x.gif still matches *.gif, but "sub" reaches the sub-directory
// step, finds no "<Sub Dir>" and fails without trying "<Default File>". The fall-back works per
// value: notes.txt has its own description, yet its icon is file.gif. The entry "/" means the
// directory itself, so /docs gives folder-own.gif and the root, which has no options of its own,
// fails.
INSTANTIATE_TEST_SUITE_P(
    Rows, DisplayLookup,
    ::testing::Values(
        LookupCase{"PatternIcon", "/docs", "a.gif", 0, Option::Icon, RM_OK, "gif.gif"},
        LookupCase{"PatternIgnoresCase", "/docs", "A.GIF", 0, Option::Icon, RM_OK, "gif.gif"},
        LookupCase{"DefaultFileIcon", "/docs", "a.txt", 0, Option::Icon, RM_OK, "file.gif"},
        LookupCase{"PatternBeforeSubDir", "/docs", "x.gif", 1, Option::Icon, RM_OK, "gif.gif"},
        LookupCase{"SubDirWithoutItsDefaultFails", "/docs", "sub", 1, Option::Icon,
                   RM_ERR_GENERIC, ""},
        LookupCase{"PatternFromTheFirstDot", "/", "archive.tar.gz", 0, Option::Icon, RM_OK,
                   "tgz.gif"},
        LookupCase{"OwnDescription", "/docs", "notes.txt", 0, Option::Description, RM_OK,
                   "My notes"},
        LookupCase{"OwnDescriptionDefaultIcon", "/docs", "notes.txt", 0, Option::Icon, RM_OK,
                   "file.gif"},
        LookupCase{"BackslashDirectory", "\\docs", "notes.txt", 0, Option::Description, RM_OK,
                   "My notes"},
        LookupCase{"OwnOptionsStayInTheirDirectory", "/other", "notes.txt", 0,
                   Option::Description, RM_OK, "A file"},
        LookupCase{"DefaultByName", "/anywhere", "README.TXT", 0, Option::Description, RM_OK,
                   "Read me"},
        LookupCase{"ParentDir", "/docs", "..", 0, Option::Icon, RM_OK, "back.gif"},
        LookupCase{"TitleSpacer", "", " ", 0, Option::Icon, RM_OK, "blank.gif"},
        LookupCase{"TitleSpacerVisible", "", " ", 0, Option::Visible, RM_OK, "0"},
        LookupCase{"DirectoryItself", "/docs", "/", 1, Option::Icon, RM_OK, "folder-own.gif"},
        LookupCase{"RootDirectoryItselfHasNone", "/", "/", 1, Option::Icon, RM_ERR_GENERIC, ""},
        LookupCase{"VisibleFromDefaultFile", "/docs", "a.gif", 0, Option::Visible, RM_OK, "1"},
        LookupCase{"DescriptionFromDefaultFile", "/docs", "a.gif", 0, Option::Description,
                   RM_OK, "A file"},
        LookupCase{"EmptyNameRefused", "/docs", "", 0, Option::Icon, RM_ERR_BAD_PARAMETER, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain tests take no parameter, so they get the same seeded tree through this separate fixture.
class DirList : public ListingTree {};

// Adding "<Sub Dir>" turns the failing "sub" row of the table into a hit, which shows that only
// the missing entry caused the failure.
TEST_F(DirList, SubDirDefaultOnceItExists) {
    FormatOpts subDir = Options("<Sub Dir>", 1, "dir.gif", "<Default>");
    ASSERT_EQ(RMSetDefFormatOpts(1, &subDir), RM_OK);
    Settle();
    char icon[256] = "";
    ASSERT_EQ(RMGetDirListIcon(1, "/docs", "sub", 1, icon), RM_OK);
    EXPECT_STREQ(icon, "dir.gif");
    // "<Sub Dir>" has no description and the sub-directory step is final.
    char description[256] = "untouched";
    EXPECT_EQ(RMGetDirListDescription(1, "/docs", "sub", 1, description), RM_ERR_GENERIC);
    // A failed lookup leaves the caller's buffer as it was; "A file" from "<Default File>" must
    // not show up here.
    EXPECT_STREQ(description, "untouched");
}

TEST_F(DirList, LookupsOfAMissingTree) {
    char icon[256];
    // Tree number 0 is refused as a parameter, whereas 4 is a valid number without a tree and
    // gives the general error.
    EXPECT_EQ(RMGetDirListIcon(0, "/", "a.gif", 0, icon), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMGetDirListIcon(4, "/", "a.gif", 0, icon), RM_ERR_GENERIC);
    EXPECT_EQ(RMGetDirListIcon(1, "/", nullptr, 0, icon), RM_ERR_BAD_PARAMETER);
}

// This call reports stored options without any fall-back. The icon of notes.txt therefore reads
// "<Default>" here, although the icon lookup for the same file answers file.gif.
TEST_F(DirList, OwnOptionsReadBack) {
    FormatOpts opts{};
    ASSERT_EQ(RMGetFormatOpts(1, "docs", "notes.txt", &opts), RM_OK);
    EXPECT_STREQ(opts.name, "notes.txt");
    EXPECT_EQ(opts.visible, -1);
    EXPECT_STREQ(opts.icon, "<Default>");
    EXPECT_STREQ(opts.description, "My notes");
    // An empty entry name addresses the directory itself, and the returned name is then the last
    // part of its path.
    ASSERT_EQ(RMGetFormatOpts(1, "\\docs", "", &opts), RM_OK);
    EXPECT_STREQ(opts.name, "docs");
    EXPECT_STREQ(opts.icon, "folder-own.gif");
    EXPECT_EQ(RMGetFormatOpts(1, "docs", "other.txt", &opts), RM_ERR_PROPERTY_NOT_FOUND);
    EXPECT_EQ(RMGetFormatOpts(1, "docs", nullptr, &opts), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMGetFormatOpts(0, "docs", "notes.txt", &opts), RM_ERR_BAD_PARAMETER);
}

TEST_F(DirList, SetFormatOptsWritesAndAllNotSetPrunes) {
    // The name inside the record plays no part in this call; the key is made from the entry
    // argument, file.dat.
    FormatOpts opts = Options("ignored", 0, "secret.gif", "Hidden file");
    ASSERT_EQ(RMSetFormatOpts(1, "/a/b", "file.dat", &opts), RM_OK);
    const std::string key = "Parameters\\DocumentTrees\\1\\/\\a\\b\\file.dat\\<DirListProps>";
    EXPECT_EQ(RegistryDword(key, "Visible"), 0);
    // The length of 11 is ten characters plus the stored NUL. It is given explicitly because a
    // string built from the literal alone would stop before that NUL.
    EXPECT_EQ(RegistryBytes(key, "Icon"), std::string("secret.gif\0", 11));
    Settle();
    // Starting at -1 makes the 0 below proof that the stored value was found.
    int32_t visible = -1;
    ASSERT_EQ(RMGetDirListVisible(1, "/a/b", "file.dat", 0, &visible), RM_OK);
    EXPECT_EQ(visible, 0);

    // Only the icon back to "not set": the key stays with the other two.
    opts = Options("", 0, "<Default>", "Hidden file");
    ASSERT_EQ(RMSetFormatOpts(1, "/a/b", "file.dat", &opts), RM_OK);
    EXPECT_FALSE(ValueExists(key, "Icon"));
    EXPECT_TRUE(KeyExists(key));

    // With all three values unset the options key has nothing left to hold. It goes, and the
    // emptied keys file.dat, b and a go with it, up to but not including "/".
    opts = Options("", -1, "<Default>", "<Default>");
    ASSERT_EQ(RMSetFormatOpts(1, "/a/b", "file.dat", &opts), RM_OK);
    EXPECT_FALSE(KeyExists("Parameters\\DocumentTrees\\1\\/\\a"));
    // The root key has to survive, since /docs and its options still live below it.
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/"));
    Settle();
    FormatOpts back{};
    EXPECT_EQ(RMGetFormatOpts(1, "/a/b", "file.dat", &back), RM_ERR_PROPERTY_NOT_FOUND);
}

// The generation number lets a caller notice changed settings. A lookup must leave it alone, or
// readers would take their own queries for changes.
TEST_F(DirList, GenerationMovesWhenTheOptionsChange) {
    std::uint64_t before = 0;
    ASSERT_EQ(RMGetConfigGeneration(&before), RM_OK);
    std::uint64_t same = 0;
    int32_t visible = -1;
    RMGetDirListVisible(1, "/a/b", "file.dat", 0, &visible);
    ASSERT_EQ(RMGetConfigGeneration(&same), RM_OK);
    EXPECT_EQ(same, before) << "a lookup is no change";

    FormatOpts opts = Options("ignored", 0, "secret.gif", "Hidden file");
    ASSERT_EQ(RMSetFormatOpts(1, "/a/b", "file.dat", &opts), RM_OK);
    // The number is read after the cache has taken in the write; read earlier, it could still
    // equal the old one.
    Settle();
    std::uint64_t after = 0;
    ASSERT_EQ(RMGetConfigGeneration(&after), RM_OK);
    // Just a difference is required: one write may move the number by more than one step.
    EXPECT_NE(after, before);
    EXPECT_EQ(RMGetConfigGeneration(nullptr), RM_ERR_BAD_PARAMETER);
}

TEST_F(DirList, SetFormatOptsPruningStopsAtOtherOptions) {
    // Unsetting everything for notes.txt removes its key, and the upward removal then meets /docs,
    // which is still in use.
    FormatOpts own = Options("", -1, "<Default>", "<Default>");
    ASSERT_EQ(RMSetFormatOpts(1, "docs", "notes.txt", &own), RM_OK);
    EXPECT_FALSE(KeyExists("Parameters\\DocumentTrees\\1\\/\\docs\\notes.txt"));
    // /docs keeps its key: its own options are there.
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/\\docs\\<DirListProps>"));
}

// The entry ".." is stored under "<Parent Dir>" inside /docs. Writer and lookup must translate
// alike, or the lookup would miss the key and answer back.gif from the defaults.
TEST_F(DirList, SetFormatOptsTranslatesSpecialNames) {
    FormatOpts opts = Options("", 1, "up.gif", "<Default>");
    ASSERT_EQ(RMSetFormatOpts(1, "docs", "..", &opts), RM_OK);
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/\\docs\\<Parent Dir>\\<DirListProps>"));
    Settle();
    char icon[256] = "";
    ASSERT_EQ(RMGetDirListIcon(1, "docs", "..", 0, icon), RM_OK);
    EXPECT_STREQ(icon, "up.gif");
    FormatOpts back{};
    ASSERT_EQ(RMGetFormatOpts(1, "docs", "..", &back), RM_OK);
    // Reading back gives the name of the key, not the ".." that was passed in.
    EXPECT_STREQ(back.name, "<Parent Dir>");
    EXPECT_EQ(back.visible, 1);
}

TEST_F(DirList, SetFormatOptsRefusals) {
    FormatOpts opts = Options("", 1, "x.gif", "<Default>");
    EXPECT_EQ(RMSetFormatOpts(0, "docs", "a", &opts), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetFormatOpts(1, "docs", nullptr, &opts), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetFormatOpts(1, "docs", "a", nullptr), RM_ERR_BAD_PARAMETER);
    // A backslash in the entry name would add another key level, so the name is refused.
    EXPECT_EQ(RMSetFormatOpts(1, "docs", "a\\b", &opts), RM_ERR_BAD_PARAMETER);
    // A setter reports a missing tree as such, unlike the display lookups, which give
    // RM_ERR_GENERIC.
    EXPECT_EQ(RMSetFormatOpts(6, "docs", "a", &opts), RM_ERR_TREE_NOT_FOUND);
}

// The seven are the entries under "<DefaultOptions>"; the own options of /docs and notes.txt are
// not counted.
TEST_F(DirList, DefaultOptionsListInCacheOrder) {
    int32_t count = 0;
    ASSERT_EQ(RMGetDefFormatOptsCount(1, &count), RM_OK);
    EXPECT_EQ(count, 7);
    std::vector<FormatOpts> entries(10);
    ASSERT_EQ(RMGetDefFormatOptsList(1, 10, entries.data(), &count), RM_OK);
    ASSERT_EQ(count, 7);
    // Loaded from the registry: its enumeration order (names ignoring case).
    EXPECT_STREQ(entries[0].name, "*.gif");
    EXPECT_STREQ(entries[0].icon, "gif.gif");
    EXPECT_EQ(entries[0].visible, -1);
    EXPECT_STREQ(entries[0].description, "<Default>");
    EXPECT_STREQ(entries[6].name, "readme.txt");
    // The capacity limits the copy and the count reports what was copied, not the total of seven.
    // With capacity 0 the array may be null.
    ASSERT_EQ(RMGetDefFormatOptsList(1, 2, entries.data(), &count), RM_OK);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(RMGetDefFormatOptsList(1, 0, nullptr, &count), RM_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(DirList, SetDefFormatOptsChangesOneEntry) {
    // The name differs in case from the seeded *.gif but reaches the same key. The record replaces
    // all three values, so the unset icon removes gif.gif.
    FormatOpts gif = Options("*.GIF", 0, "<Default>", "Picture");
    ASSERT_EQ(RMSetDefFormatOpts(1, &gif), RM_OK);
    const std::string key = kDefaults + "\\*.gif";
    EXPECT_FALSE(ValueExists(key, "Icon"));
    EXPECT_EQ(RegistryDword(key, "Visible"), 0);
    // Eight bytes are the seven letters of "Picture" and the NUL.
    EXPECT_EQ(RegistryBytes(key, "Description"), std::string("Picture\0", 8));
    Settle();
    char icon[256] = "";
    ASSERT_EQ(RMGetDirListIcon(1, "/", "a.gif", 0, icon), RM_OK);
    EXPECT_STREQ(icon, "file.gif");   // the pattern has no icon now
}

TEST_F(DirList, SetDefFormatOptsListZeroChangesNothing) {
    // The count starts at 5 to show that the call writes 0 into it. A list of zero entries is no
    // request to delete the defaults: all seven remain.
    int32_t count = 5;
    ASSERT_EQ(RMSetDefFormatOptsList(1, 0, nullptr, &count), RM_OK);
    EXPECT_EQ(count, 0);
    Settle();
    ASSERT_EQ(RMGetDefFormatOptsCount(1, &count), RM_OK);
    EXPECT_EQ(count, 7);
}

TEST_F(DirList, SetDefFormatOptsListReplacesAll) {
    FormatOpts entries[2] = {Options("<Sub Dir>", 1, "dir.gif", "Folder"),
                             Options("*.html", -1, "html.gif", "<Default>")};
    int32_t count = 0;
    ASSERT_EQ(RMSetDefFormatOptsList(1, 2, entries, &count), RM_OK);
    EXPECT_EQ(count, 2);
    // Old entries are already gone from the registry when the call returns, before the cache has
    // followed.
    EXPECT_FALSE(KeyExists(kDefaults + "\\*.gif"));
    EXPECT_TRUE(KeyExists(kDefaults + "\\<Sub Dir>"));
    Settle();
    ASSERT_EQ(RMGetDefFormatOptsCount(1, &count), RM_OK);
    EXPECT_EQ(count, 2);
    char icon[256] = "";
    // The new list has neither *.gif nor "<Default File>", so this lookup has no step left that
    // could answer.
    EXPECT_EQ(RMGetDirListIcon(1, "/", "a.gif", 0, icon), RM_ERR_GENERIC);
    ASSERT_EQ(RMGetDirListIcon(1, "/", "page.html", 0, icon), RM_OK);
    EXPECT_STREQ(icon, "html.gif");
}

// The second call comes while the cache may still hold the seven seeded entries. It has to clear
// what the registry holds by then; going by the old cache would leave *.a behind beside *.b and
// *.c.
TEST_F(DirList, TwoReplacementsInARowBeforeTheCacheCatchesUp) {
    FormatOpts first[1] = {Options("*.a", 1, "a.gif", "<Default>")};
    FormatOpts second[2] = {Options("*.b", 1, "b.gif", "<Default>"),
                            Options("*.c", 0, "<Default>", "C")};
    int32_t count = 0;
    ASSERT_EQ(RMSetDefFormatOptsList(1, 1, first, &count), RM_OK);
    ASSERT_EQ(RMSetDefFormatOptsList(1, 2, second, &count), RM_OK);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(KeyExists(kDefaults + "\\*.a"));
    EXPECT_FALSE(KeyExists(kDefaults + "\\*.gif"));
    Settle();
    ASSERT_EQ(RMGetDefFormatOptsCount(1, &count), RM_OK);
    EXPECT_EQ(count, 2);
    char icon[256] = "";
    ASSERT_EQ(RMGetDirListIcon(1, "/", "x.b", 0, icon), RM_OK);
    EXPECT_STREQ(icon, "b.gif");
}

TEST_F(DirList, DefaultOptionsRefusals) {
    FormatOpts opts = Options("*.gif", 1, "x", "y");
    EXPECT_EQ(RMSetDefFormatOpts(0, &opts), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetDefFormatOpts(1, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetDefFormatOpts(8, &opts), RM_ERR_TREE_NOT_FOUND);
    // Here the name in the record decides the key, unlike in RMSetFormatOpts, so it may not be
    // empty.
    FormatOpts nameless = Options("", 1, "x", "y");
    EXPECT_EQ(RMSetDefFormatOpts(1, &nameless), RM_ERR_BAD_PARAMETER);
    int32_t count = 0;
    EXPECT_EQ(RMSetDefFormatOptsList(0, 1, &opts, &count), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetDefFormatOptsList(1, 1, nullptr, &count), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetDefFormatOptsList(8, 1, &opts, &count), RM_ERR_TREE_NOT_FOUND);
    EXPECT_EQ(RMGetDefFormatOptsCount(0, &count), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMGetDefFormatOptsCount(8, &count), RM_ERR_TREE_NOT_FOUND);
    EXPECT_EQ(count, 0);
}

TEST_F(DirList, DefaultOptionsNeedTheListingKey) {
    WriteTree(2, "Bare");
    // The new tree was written straight to the registry, and detaching and attaching makes the
    // manager load it.
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    FormatOpts opts = Options("*.gif", 1, "x", "y");
    EXPECT_EQ(RMSetDefFormatOpts(2, &opts), RM_ERR_PATH_NOT_FOUND);
    // The 3 must turn into 0: a failed count does not leave the old number standing. The path
    // error tells an existing tree without a listing key from a tree that is missing.
    int32_t count = 3;
    EXPECT_EQ(RMGetDefFormatOptsCount(2, &count), RM_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(count, 0);
    DirListProps props{};
    EXPECT_EQ(RMGetDirListProps(2, &props), RM_ERR_PATH_NOT_FOUND);
}

TEST_F(DirList, ListingSettingsRoundTrip) {
    DirListProps props{};
    ASSERT_EQ(RMGetDirListProps(1, &props), RM_OK);
    EXPECT_STREQ(props.directoryIndex, "index.html");
    EXPECT_EQ(props.allowDirLists, 1);
    EXPECT_STREQ(props.indexFooter, "FOOTER");
    EXPECT_EQ(props.iconsSelectable, 0);

    // The record is written as a whole, so changing a few settings means reading it first, editing
    // it and passing it back.
    Fill(props.directoryIndex, "default.htm");
    props.showDescs = 0;
    props.titlesFromHTML = 1;
    ASSERT_EQ(RMSetDirListProps(1, &props), RM_OK);
    EXPECT_EQ(RegistryBytes(kListing, "DirectoryIndex"), std::string("default.htm\0", 12));
    Settle();
    DirListProps back{};
    ASSERT_EQ(RMGetDirListProps(1, &back), RM_OK);
    EXPECT_STREQ(back.directoryIndex, "default.htm");
    EXPECT_EQ(back.showDescs, 0);
    EXPECT_EQ(back.titlesFromHTML, 1);
    // The comparison is bytewise and includes what follows the NUL in each text field, so both
    // records start out zeroed.
    EXPECT_EQ(std::memcmp(&back, &props, sizeof props), 0);
}

TEST_F(DirList, MissingSettingLeavesItsFieldAndReportsCorruption) {
    {
        // The inner scope ends the use of the key before the manager is detached and attached
        // again.
        reg::UniqueKey key = OpenKey(kListing);
        ASSERT_EQ(reg::RegDeleteValue(key.get(), "IndexHeader"), 0);
    }
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    DirListProps props{};
    // The marker shows that a missing value leaves its field alone. Even with the error code the
    // record is partly usable, since the remaining settings are still read.
    Fill(props.indexHeader, "kept");
    EXPECT_EQ(RMGetDirListProps(1, &props), RM_ERR_TREE_CORRUPT);
    EXPECT_STREQ(props.indexHeader, "kept");
    EXPECT_STREQ(props.indexFooter, "FOOTER");   // the others are filled all the same
}

// Reading needs the listing key to exist, but writing creates it. TitlesFromHTML is zero in this
// record and is stored all the same.
TEST_F(DirList, SetListingSettingsOfANewTreeCreatesTheKey) {
    WriteTree(2, "Bare");
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    DirListProps props{};
    Fill(props.directoryIndex, "index.htm");
    ASSERT_EQ(RMSetDirListProps(2, &props), RM_OK);
    EXPECT_TRUE(ValueExists("Parameters\\DocumentTrees\\2\\<DirListProps>", "TitlesFromHTML"));
    EXPECT_EQ(RMSetDirListProps(0, &props), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetDirListProps(9, &props), RM_ERR_TREE_NOT_FOUND);
}

TEST_F(DirList, DefaultIconDirectory) {
    char dir[256] = "";
    // The seeded registry has no icon directory, which is an error and not an empty text. As the
    // setter refuses an empty path, it cannot be used to return to this state.
    EXPECT_EQ(RMGetDefIconDir(dir), RM_ERR_PATH_NOT_FOUND);
    ASSERT_EQ(RMSetDefIconDir("/srv/icons"), RM_OK);
    EXPECT_EQ(RegistryBytes("Parameters\\Server", "DefaultIconDir"), std::string("/srv/icons\0", 11));
    Settle();
    ASSERT_EQ(RMGetDefIconDir(dir), RM_OK);
    EXPECT_STREQ(dir, "/srv/icons");
    EXPECT_EQ(RMSetDefIconDir(""), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetDefIconDir(nullptr), RM_ERR_BAD_PARAMETER);
    // The notice that follows reached this process's callback.
    EXPECT_TRUE(WaitUntil([] {
        // The notice may arrive some time after the call and among others, so the check is
        // repeated and looks through all messages taken so far.
        for (const auto& message : CallbackRecorder::Instance().Taken())
            if (message.id == RM_SRV_PROPS_CHG) return true;
        return false;
    }));
}

}  // namespace
}  // namespace cfgmate::testing
