// The REGEDIT4 reader and writer: every fault named with its line, and every value
// written so that reading it back gives the same type and bytes.
#include "tools/reg/RegFile.h"

#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

namespace regtool {
namespace {

using namespace platform::reg;

// Checks the parser and the writer against each other, with key names and section headers tested
// beside them. One table feeds malformed text to ParseRegFile and compares the reported line and
// part of the message; another sends a name, type and bytes through FormatValue and back through
// the parser. Single tests then pin the forms the reader accepts, the exact text the writer
// produces, and how a file cut at any byte is handled. The tests share no mutable state, so their
// order is free. A new table row needs a unique name, because it becomes the test's name.
struct BadFileCase {
    const char* name;
    std::string text;
    int line;
    std::string message;   // a part of the message
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failure would dump the struct's bytes instead of the row's name.
void PrintTo(const BadFileCase& row, std::ostream* out) { *out << row.name; }

class BadFileTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTest, NamesTheLineAndTheFault) {
    RegDocument document;
    ParseError error;
    ASSERT_FALSE(ParseRegFile(GetParam().text, &document, &error));
    EXPECT_EQ(error.line, GetParam().line);
    // Matches a fragment, so the wording around it may change; a mismatch prints the whole
    // message.
    EXPECT_NE(error.message.find(GetParam().message), std::string::npos) << error.message;
}

const std::string kOpen = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Soft]\n";

// Some rows fail later than they seem to. In UnclosedName the quote before b closes the name,
// which becomes a=, and the parser then finds b where it wants the equals sign. The 256-character
// rows are one past the limit of 255, and 123456789 has nine digits where a dword has room for
// eight hex digits.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadFileTest,
    ::testing::Values(
        BadFileCase{"NoHeader", "[HKEY_LOCAL_MACHINE\\a]\n", 1, "not a REGEDIT4 file"},
        BadFileCase{"OtherHeader", "Windows Registry Editor Version 5.00\n\n", 1, "not a REGEDIT4 file"},
        BadFileCase{"EmptyFile", "", 1, "not a REGEDIT4 file"},
        BadFileCase{"ValueBeforeKey", "REGEDIT4\n\n\"a\"=\"b\"\n", 3, "before the first [key]"},
        BadFileCase{"UnknownType", kOpen + "\"a\"=qword:1\n", 4, "unknown value type \"qword:1\""},
        BadFileCase{"BareWord", kOpen + "\"a\"=hello\n", 4, "unknown value type"},
        BadFileCase{"BadDword", kOpen + "\"a\"=dword:123456789\n", 4, "bad dword"},
        BadFileCase{"DwordNotHex", kOpen + "\"a\"=dword:xyz\n", 4, "bad dword"},
        BadFileCase{"BadHexByte", kOpen + "\"a\"=hex:01,zz,03\n", 4, "bad hex byte \"zz\""},
        BadFileCase{"HexByteTooLong", kOpen + "\"a\"=hex:012\n", 4, "bad hex byte \"012\""},
        BadFileCase{"EmptyHexByte", kOpen + "\"a\"=hex:01,,02\n", 4, "bad hex byte \"\""},
        BadFileCase{"BadHexType", kOpen + "\"a\"=hex(zz):01\n", 4, "unknown value type"},
        BadFileCase{"BadByteOnContinuedLine", kOpen + "\"a\"=hex:01,\\\n  0g\n", 4, "bad hex byte \"0g\""},
        BadFileCase{"ContinuationPastEnd", kOpen + "\"a\"=hex:01,\\\n", 4, "past the end"},
        BadFileCase{"UnknownEscape", kOpen + "\"a\"=\"C:\\Program Files\"\n", 4, "unknown escape"},
        BadFileCase{"UnclosedString", kOpen + "\"a\"=\"open\n", 4, "closing quote"},
        BadFileCase{"UnclosedName", kOpen + "\"a=\"b\n", 4, "expected ="},
        BadFileCase{"TextAfterString", kOpen + "\"a\"=\"b\" c\n", 4, "after the closing quote"},
        BadFileCase{"NoEquals", kOpen + "\"a\" \"b\"\n", 4, "expected ="},
        BadFileCase{"UnknownRoot", "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\x]\n", 3, "unknown root key \"HKEY_CLASSES_ROOT\""},
        BadFileCase{"EmptyComponent", "REGEDIT4\n\n[HKLM\\a\\\\b]\n", 3, "empty component"},
        BadFileCase{"LongComponent", "REGEDIT4\n\n[HKLM\\" + std::string(256, 'k') + "]\n", 3, "longer than 255"},
        BadFileCase{"LongValueName", kOpen + "\"" + std::string(256, 'v') + "\"=\"x\"\n", 4, "longer than 255"},
        BadFileCase{"UnclosedKey", "REGEDIT4\n\n[HKLM\\a\n", 3, "closing ]"},
        BadFileCase{"DeleteHiveRoot", "REGEDIT4\n\n[-HKEY_CURRENT_USER]\n", 3, "root cannot be deleted"},
        BadFileCase{"ValueInDeletedKey", "REGEDIT4\n\n[-HKLM\\a]\n\"x\"=\"y\"\n", 4, "[-key] section"},
        BadFileCase{"StrayText", kOpen + "\"a\"=\"b\"\nname=value\n", 5, "expected [key]"}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

TEST(RegFileTest, ReadsEveryFormOfValueLine) {
    // CRLF endings here and bare LF in the bad-file rows mean the reader has to take both.
    const std::string text =
        "REGEDIT4\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin]\r\n"
        "@=\"default\"\r\n"
        "\"Quote\\\"Back\\\\\"=\"C:\\\\dir \\\"x\\\"\"\r\n"
        "\"Port\"=dword:00000050\r\n"
        "\"Bin\"=hex:01,02,\\\r\n"
        "  ff\r\n"
        "\"List\"=hex(7):61,00,00\r\n"
        "\"Gone\"=-\r\n"
        "  \"Indented\" = \"ok\"\r\n"
        "\r\n"
        "[hkcu\\Software\\]\r\n"
        "[-HKLM\\Old]\r\n";
    RegDocument document;
    ParseError error;
    ASSERT_TRUE(ParseRegFile(text, &document, &error)) << error.line << ": " << error.message;
    // Fatal, as are the other size checks, because the lines below index into the vector.
    ASSERT_EQ(document.sections.size(), 3u);

    const KeySection& first = document.sections[0];
    EXPECT_EQ(first.key.Full(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin");
    EXPECT_EQ(first.line, 4);
    ASSERT_EQ(first.values.size(), 7u);
    EXPECT_EQ(first.values[0].name, "");
    // A quoted string gains a NUL when read: 7 characters become 8 bytes. The explicit length
    // keeps that NUL in the expected string, which a plain literal would lose.
    EXPECT_EQ(first.values[0].data, std::string("default\0", 8));
    EXPECT_EQ(first.values[1].name, "Quote\"Back\\");
    EXPECT_EQ(first.values[1].data, std::string("C:\\dir \"x\"\0", 11));
    EXPECT_EQ(first.values[2].type, REG_DWORD);
    // The number is stored low byte first, so dword:00000050 becomes 50 00 00 00.
    EXPECT_EQ(first.values[2].data, std::string("\x50\0\0\0", 4));
    EXPECT_EQ(first.values[3].type, REG_BINARY);
    EXPECT_EQ(first.values[3].data, "\x01\x02\xff");
    EXPECT_EQ(first.values[4].type, REG_MULTI_SZ);
    EXPECT_EQ(first.values[4].data, std::string("a\0\0", 3));
    EXPECT_TRUE(first.values[5].remove);
    EXPECT_EQ(first.values[5].line, 11);
    EXPECT_EQ(first.values[6].name, "Indented");

    // A short root in lower case comes back under its long name, and the trailing backslash is
    // dropped.
    EXPECT_EQ(document.sections[1].key.Full(), "HKEY_CURRENT_USER\\Software");
    EXPECT_TRUE(document.sections[2].remove);
    EXPECT_EQ(document.sections[2].key.subPath, "Old");
}

struct RoundTripCase {
    const char* name;
    std::string valueName;
    DWORD type;
    // The exact stored bytes, with a final NUL only where the row has one; rows with NULs pass a
    // length so that none is cut off.
    std::string data;
};

void PrintTo(const RoundTripCase& row, std::ostream* out) { *out << row.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, WrittenValueReadsBackExactly) {
    const RoundTripCase& row = GetParam();
    std::string line = FormatValue(row.valueName, row.type, row.data);
    // Continued lines stay within 80 columns (the first holds the name, however long).
    std::istringstream lines(line);
    std::string part;
    // Takes the first line out of the stream, so the width check below sees only continued lines.
    std::getline(lines, part);
    while (std::getline(lines, part)) EXPECT_LE(part.size(), 80u) << part;

    // FormatValue gives just the value's own text, and a value before any [key] is refused, so the
    // header and a section are put in front.
    std::string text = FileOpening() + "[HKEY_LOCAL_MACHINE\\K]\n" + line;
    RegDocument document;
    ParseError error;
    ASSERT_TRUE(ParseRegFile(text, &document, &error)) << text << error.message;
    ASSERT_EQ(document.sections.size(), 1u);
    ASSERT_EQ(document.sections[0].values.size(), 1u);
    const ValueEntry& value = document.sections[0].values[0];
    EXPECT_EQ(value.name, row.valueName);
    EXPECT_EQ(value.type, row.type);
    EXPECT_EQ(value.data, row.data);
}

// Rows that differ only in their NULs must stay distinct: EmptyString is one byte, NoBytes is
// none. ShortDword has to return as two bytes, not padded to four. In MultiString the octal escape
// \000 ends after three digits, so the next 0 is text: 6 + 1 + 6 + 2 makes 15 bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"String", "AccessLog", REG_SZ, std::string("/var/log/access.log\0", 20)},
        RoundTripCase{"StringWithoutNul", "DocumentRoot", REG_SZ, "/srv/www"},
        RoundTripCase{"StringWithInnerNul", "x", REG_SZ, std::string("a\0b\0", 4)},
        RoundTripCase{"StringWithTwoNuls", "x", REG_SZ, std::string("a\0\0", 3)},
        RoundTripCase{"StringWithLineBreak", "x", REG_SZ, std::string("two\nlines\r\0", 11)},
        RoundTripCase{"EmptyString", "x", REG_SZ, std::string("\0", 1)},
        RoundTripCase{"NoBytes", "x", REG_SZ, ""},
        RoundTripCase{"EscapedName", "a \"quoted\" \\ name\nwith a break", REG_SZ, std::string("v\0", 2)},
        RoundTripCase{"DefaultValue", "", REG_SZ, std::string("d\0", 2)},
        RoundTripCase{"HighBytes", "x", REG_SZ, std::string("caf\xe9\0", 5)},
        RoundTripCase{"Dword", "Port", REG_DWORD, std::string("\x50\x00\x00\x80", 4)},
        RoundTripCase{"ShortDword", "x", REG_DWORD, std::string("\x01\x02", 2)},
        RoundTripCase{"Binary", "x", REG_BINARY, std::string("\x00\xff\x10", 3)},
        RoundTripCase{"EmptyBinary", "x", REG_BINARY, ""},
        RoundTripCase{"LongBinary", std::string(200, 'n'), REG_BINARY, std::string(1000, '\xab')},
        RoundTripCase{"MultiString", "Users", REG_MULTI_SZ, std::string("1alice\0000staff\0\0", 15)},
        RoundTripCase{"EmptyList", "Hosts", REG_MULTI_SZ, std::string("\0", 1)},
        RoundTripCase{"ExpandString", "x", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)},
        RoundTripCase{"NoneType", "x", REG_NONE, "\x01"},
        RoundTripCase{"UnknownType", "x", 0x1234abcd, "opaque"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST(RegFileTest, EveryCutOfAFileIsReadOrRefusedWithALineInsideIt) {
    // Sixty bytes are enough to make the hex value wrap, so some cuts fall inside a continued
    // value, others inside an escape, a key or a dword.
    const std::string text = FileOpening() + "[HKEY_LOCAL_MACHINE\\A\\B]\n" + "@=\"x \\\" y\"\n" +
                             FormatValue("Bin", REG_BINARY, std::string(60, '\x5a')) + "\"D\"=dword:0000abcd\n" +
                             "\"M\"=hex(7):61,00,00\n\"Gone\"=-\n\n[-HKCU\\Old]\n";
    RegDocument whole;
    ParseError error;
    ASSERT_TRUE(ParseRegFile(text, &whole, &error)) << error.message;
    // Starts at 1 to count the position after the last newline as a line.
    int lines = 1;
    for (char c : text) lines += c == '\n';
    // Runs from the empty text to the full one. A cut may still parse, for instance at the end of
    // a complete line, so only refusals are checked, against the line count of the whole text.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        RegDocument document;
        ParseError cutError;
        if (!ParseRegFile(text.substr(0, cut), &document, &cutError)) {
            EXPECT_GE(cutError.line, 1) << cut;
            EXPECT_LE(cutError.line, lines) << cut;
            EXPECT_FALSE(cutError.message.empty()) << cut;
        }
    }
}

TEST(RegFileTest, WritesTheFormatsOwnForms) {
    EXPECT_EQ(FormatValue("Port", REG_DWORD, std::string("\x50\0\0\0", 4)), "\"Port\"=dword:00000050\n");
    // The final NUL is implied by the quotes and not written, which is what sets this form apart
    // from str: below.
    EXPECT_EQ(FormatValue("", REG_SZ, std::string("C:\\x \"y\"\0", 9)), "@=\"C:\\\\x \\\"y\\\"\"\n");
    // A string stored without its NUL stays readable text.
    EXPECT_EQ(FormatValue("Root", REG_SZ, "/srv"), "\"Root\"=str:\"/srv\"\n");
    EXPECT_EQ(FormatValue("Name", REG_SZ, ""), "\"Name\"=str:\"\"\n");
    // A line break rules out the readable str: form, so the bytes go out as hex with the type
    // number, 1 for REG_SZ.
    EXPECT_EQ(FormatValue("Two", REG_SZ, "a\nb"), "\"Two\"=hex(1):61,0a,62\n");
    EXPECT_EQ(FormatValue("L", REG_MULTI_SZ, std::string("a\0\0", 3)), "\"L\"=hex(7):61,00,00\n");
    EXPECT_EQ(FormatValue("E", REG_EXPAND_SZ, std::string("a\0", 2)), "\"E\"=hex(2):61,00\n");
    EXPECT_EQ(FormatValue("B", REG_BINARY, ""), "\"B\"=hex:\n");
    std::string wrapped = FormatValue("B", REG_BINARY, std::string(40, '\x01'));
    // A wrapped line ends in a comma and a backslash, and the next one is indented by two spaces.
    EXPECT_NE(wrapped.find(",\\\n  01"), std::string::npos) << wrapped;
}

TEST(RegFileTest, KeyNamesAcceptShortAndLongRoots) {
    KeyName key;
    std::string error;
    ASSERT_TRUE(ParseKeyName("hklm\\A\\B\\", &key, &error));
    EXPECT_EQ(key.Full(), "HKEY_LOCAL_MACHINE\\A\\B");
    ASSERT_TRUE(ParseKeyName("HKEY_CURRENT_USER", &key, &error));
    EXPECT_EQ(key.root, Root::User);
    // The same key held A\B two calls earlier, so a successful parse must replace the old subPath
    // even when the new one is empty.
    EXPECT_EQ(key.subPath, "");
    ASSERT_TRUE(ParseKeyName("HKCU\\Software\\/", &key, &error));
    // Only a backslash at the very end is dropped; a slash is an ordinary character, so here it
    // forms a component of its own.
    EXPECT_EQ(key.subPath, "Software\\/");
    // The root has to match as a whole word, not as a prefix.
    EXPECT_FALSE(ParseKeyName("HKLMX\\a", &key, &error));
    EXPECT_FALSE(ParseKeyName("", &key, &error));
    std::string header;
    // A line break inside the brackets would split the header over two lines, so the writer
    // refuses the name.
    EXPECT_FALSE(FormatSectionHeader("HKEY_LOCAL_MACHINE\\bad\nname", &header));
}

}  // namespace
}  // namespace regtool
