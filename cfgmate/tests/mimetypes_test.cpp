// The MIME type table through the registry manager: load at attach, lookups, listing,
// the write-back and the reload that follows it.
#include "RulesTestSupport.h"

namespace cfgmate::testing {
namespace {

MimeTypeEntry Entry(const std::string& extension, const std::string& type,
                    const std::string& encoding) {
    MimeTypeEntry entry{};
    Fill(entry.extension, extension);
    Fill(entry.mimeType, type);
    Fill(entry.encoding, encoding);
    return entry;
}

struct Lookup {
    int32_t result;
    std::string type, encoding;
};

Lookup Get(const char* extension) {
    char type[4096], encoding[4096];
    std::strcpy(type, "type untouched");
    std::strcpy(encoding, "encoding untouched");
    int32_t result = RMGetExtMIMEType(extension, type, encoding);
    return {result, type, encoding};
}

std::vector<MimeTypeEntry> List() {
    int32_t count = 0;
    EXPECT_EQ(RMGetExtMIMETypeCount(&count), RM_OK);
    std::vector<MimeTypeEntry> entries(static_cast<std::size_t>(count) + 2);
    uint32_t got = 0;
    EXPECT_EQ(RMGetExtMIMETypeList(static_cast<uint32_t>(entries.size()), entries.data(), &got), RM_OK);
    EXPECT_EQ(got, static_cast<uint32_t>(count));
    entries.resize(got);
    return entries;
}

class MimeTypes : public RulesHome {
protected:
    std::string InitialMimeFile() const override {
        return ".htm\ttext/html\t\n.html\ttext/plain\t\n.gz\t\tapplication/x-gzip\t\tgzip\nstray\n";
    }
    // Waits for this process's reload after a write-back.
    void Reloaded(int32_t expectedCount) {
        Settle();
        int32_t count = -1;
        EXPECT_EQ(RMGetExtMIMETypeCount(&count), RM_OK);
        EXPECT_EQ(count, expectedCount);
    }
};

TEST_F(MimeTypes, LookupsAfterAttach) {
    Lookup l = Get(".html");
    EXPECT_EQ(l.result, RM_OK);
    EXPECT_EQ(l.type, "text/plain");
    EXPECT_EQ(l.encoding, "");
    EXPECT_EQ(Get(".htm").type, "text/html");
    EXPECT_EQ(Get(".HTM").type, "text/html");
    l = Get(".gz");
    EXPECT_EQ(l.type, "application/x-gzip");
    EXPECT_EQ(l.encoding, "gzip");
    // No line: the default type, and the encoding buffer as it was.
    l = Get(".gif");
    EXPECT_EQ(l.result, RM_OK);
    EXPECT_EQ(l.type, "text/plain");
    EXPECT_EQ(l.encoding, "encoding untouched");
    EXPECT_EQ(Get("").type, "text/plain");
}

TEST_F(MimeTypes, ListIsInReverseFileOrder) {
    auto entries = List();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_STREQ(entries[0].extension, "stray");
    EXPECT_STREQ(entries[0].mimeType, "");
    EXPECT_STREQ(entries[0].encoding, "");
    EXPECT_STREQ(entries[1].extension, ".gz");
    EXPECT_STREQ(entries[1].encoding, "gzip");
    EXPECT_STREQ(entries[3].extension, ".htm");
    EXPECT_STREQ(entries[3].mimeType, "text/html");
    MimeTypeEntry one[1];
    uint32_t got = 0;
    ASSERT_EQ(RMGetExtMIMETypeList(1, one, &got), RM_OK);
    EXPECT_EQ(got, 1u);
}

TEST_F(MimeTypes, WriteBackAsListedReversesTheFile) {
    auto entries = List();
    uint32_t count = 0;
    ASSERT_EQ(RMSetExtMIMETypeList(static_cast<uint32_t>(entries.size()), entries.data(), &count),
              RM_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ReadFile(MimePath()),
              "stray\t\t\n.gz\tapplication/x-gzip\tgzip\n.html\ttext/plain\t\n.htm\ttext/html\t\n");
    Reloaded(4);
    // The reversed file lets the .htm line win for .html now.
    EXPECT_EQ(Get(".html").type, "text/html");
}

TEST_F(MimeTypes, NewListIsLoadedEverywhere) {
    MimeTypeEntry entries[2] = {Entry(".txt", "text/plain", ""), Entry(".gif", "image/gif", "")};
    uint32_t count = 0;
    ASSERT_EQ(RMSetExtMIMETypeList(2, entries, &count), RM_OK);
    EXPECT_EQ(ReadFile(MimePath()), ".txt\ttext/plain\t\n.gif\timage/gif\t\n");
    Reloaded(2);
    EXPECT_EQ(Get(".gif").type, "image/gif");
    EXPECT_EQ(Get(".htm").type, "text/plain");   // the default: .htm is gone
}

TEST_F(MimeTypes, EmptyFileKeepsTheLoadedList) {
    uint32_t count = 9;
    ASSERT_EQ(RMSetExtMIMETypeList(0, nullptr, &count), RM_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ReadFile(MimePath()), "");
    Reloaded(4);
    EXPECT_EQ(Get(".htm").type, "text/html");
}

TEST_F(MimeTypes, UnwritableFileChangesNothing) {
    // A directory where the temporary file would go cannot be written into.
    {
        reg::UniqueKey server = OpenKey("Parameters\\Server");
        SetString(server.get(), "MIMETypes", home + "/missing/mime.types");
    }
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);   // a file that cannot be opened is no error at attach
    MimeTypeEntry entries[1] = {Entry(".txt", "text/plain", "")};
    uint32_t count = 5;
    EXPECT_EQ(RMSetExtMIMETypeList(1, entries, &count), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(std::filesystem::exists(home + "/missing"));
}

TEST_F(MimeTypes, FieldsThatWouldBreakTheFileAreRefused) {
    const std::string before = ReadFile(MimePath());
    for (const MimeTypeEntry& bad : {Entry(".a\tb", "x/y", ""), Entry(".a", "x/y\n.b", ""),
                                     Entry(".a", "x/y", "gz\r")}) {
        MimeTypeEntry entries[2] = {Entry(".ok", "ok/ok", ""), bad};
        uint32_t count = 7;
        EXPECT_EQ(RMSetExtMIMETypeList(2, entries, &count), RM_ERR_BAD_PARAMETER);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(ReadFile(MimePath()), before);
}

TEST_F(MimeTypes, FullFieldsWithoutNulStayInTheirFields) {
    MimeTypeEntry entry;
    std::memset(&entry, 'e', sizeof entry);   // three fields of 256 characters, no NUL
    const std::string before = ReadFile(MimePath());
    uint32_t count = 7;
    // Read as 256 characters each, the fields make a line the reader would split in four.
    EXPECT_EQ(RMSetExtMIMETypeList(1, &entry, &count), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ReadFile(MimePath()), before);
}

TEST_F(MimeTypes, LinesLongerThanTheReaderTakesAreRefused) {
    const std::string before = ReadFile(MimePath());
    // 2 + 250 + 2 characters and two TABs: one more than a line holds.
    MimeTypeEntry entries[2] = {Entry(".ok", "ok/ok", ""), Entry(".x", std::string(250, 't'), "gz")};
    uint32_t count = 7;
    EXPECT_EQ(RMSetExtMIMETypeList(2, entries, &count), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ReadFile(MimePath()), before);
}

TEST_F(MimeTypes, AFullLineWrittenBackLoadsAsTheSameLine) {
    // A line of 255 characters with no encoding: written with its second TAB it would be
    // 256 long and read back as two lines, the second an empty extension matching all.
    const std::string type(251, 't');
    MimeTypeEntry entries[2] = {Entry(".gif", "image/gif", ""), Entry(".xy", type, "")};
    uint32_t count = 0;
    ASSERT_EQ(RMSetExtMIMETypeList(2, entries, &count), RM_OK);
    EXPECT_EQ(ReadFile(MimePath()), ".gif\timage/gif\t\n.xy\t" + type + "\n");
    Reloaded(2);
    EXPECT_EQ(Get(".xy").type, type);
    EXPECT_EQ(Get(".gif").type, "image/gif");
    EXPECT_EQ(Get(".zip").type, "text/plain");   // the default, not an empty type
}

TEST_F(MimeTypes, DefaultType) {
    MimeTypeEntry entry = Entry("x", "y", "z");
    ASSERT_EQ(RMGetDefMIMEType(&entry), RM_OK);
    EXPECT_STREQ(entry.mimeType, "text/plain");
    EXPECT_STREQ(entry.extension, "");
    EXPECT_STREQ(entry.encoding, "");
    MimeTypeEntry next = Entry("", "application/octet-stream", "");
    ASSERT_EQ(RMSetDefMIMEType(&next), RM_OK);
    EXPECT_EQ(RegistryBytes("Parameters\\Server", "DefaultMIMEType"),
              std::string("application/octet-stream\0", 25));
    Settle();
    EXPECT_EQ(Get(".gif").type, "application/octet-stream");
    ASSERT_EQ(RMGetDefMIMEType(&entry), RM_OK);
    EXPECT_STREQ(entry.mimeType, "application/octet-stream");
}

TEST_F(MimeTypes, WithoutADefaultTypeTheBufferStays) {
    {
        reg::UniqueKey server = OpenKey("Parameters\\Server");
        ASSERT_EQ(reg::RegDeleteValue(server.get(), "DefaultMIMEType"), 0);
    }
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    Lookup l = Get(".gif");
    EXPECT_EQ(l.result, RM_OK);
    EXPECT_EQ(l.type, "type untouched");
    MimeTypeEntry entry{};
    EXPECT_EQ(RMGetDefMIMEType(&entry), RM_ERR_TREE_CORRUPT);
}

TEST_F(MimeTypes, AttachNeedsTheSetting) {
    {
        reg::UniqueKey server = OpenKey("Parameters\\Server");
        ASSERT_EQ(reg::RegDeleteValue(server.get(), "MIMETypes"), 0);
    }
    RMTermConfig();
    EXPECT_EQ(Attach(), RM_ERR_MIME_NOT_FOUND);
}

}  // namespace
}  // namespace cfgmate::testing
