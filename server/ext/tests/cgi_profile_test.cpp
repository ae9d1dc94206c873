// The Windows CGI profile: INI order and escaping, the form field reader fed whole and at
// every split, and the sections of a request.
#include "server/ext/CgiProfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane {
namespace {

TEST(ProfileWriterText, SectionsAndKeysInFirstWritingOrder) {
    ProfileWriter profile;
    profile.Write("CGI", "A", "1");
    profile.Write("System", "B", "2");
    profile.Write("CGI", "C", "3");
    profile.Write("cgi", "a", "4");   // the profile API's names know no case
    // The last write changes the value of the existing key and nothing else: "A" keeps its first
    // spelling and its place before "C", although "cgi"/"a" was written after both.
    EXPECT_EQ(profile.Text(), "[CGI]\nA=4\nC=3\n[System]\nB=2\n");
}

TEST(ProfileWriterText, NoTextMakesALineOrSectionOfItsOwn) {
    ProfileWriter profile;
    // A line feed inside a key is written as %0A, so the rest of the name stays on the same line.
    // The bracket after it can then stay as it is, because it no longer starts a line.
    profile.Write("Form Literal", "x\n[System]\nOutput File", "v");
    // Only the opening bracket at the start of the key is escaped; the closing one stays. In the
    // value, CR and LF become %0D%0A for the same reason as in keys.
    profile.Write("Form Literal", "[y]", "a\r\nb");
    profile.Write("Form Literal", ";c", "d");
    EXPECT_EQ(profile.Text(),
              "[Form Literal]\nx%0A[System]%0AOutput File=v\n%5By]=a%0D%0Ab\n%3Bc=d\n");
}

TEST(ProfileWriterText, BlanksBeforeABracketOpenNoSection) {
    // A profile reader skips the blanks at the start of a line, so " [CGI]" would open
    // a second [CGI] and " ;x" would hide the key as a comment.
    ProfileWriter profile;
    // The leading blanks are kept in the output, and the first character after them is the one
    // escaped.
    profile.Write("Form Literal", " [CGI]", "1");
    profile.Write("Form Literal", "  ;x", "2");
    // A bracket that follows another character cannot open a section, so this key passes
    // unchanged.
    profile.Write("Form Literal", "a [b", "3");
    EXPECT_EQ(profile.Text(), "[Form Literal]\n %5BCGI]=1\n  %3Bx=2\na [b=3\n");
}

// ---- form fields ----

struct FieldText {
    std::string section;
    std::string key;
    std::string value;   // literal value, external length, or "offset length" of a huge field
    // The defaulted comparison lets the tests compare whole vectors of fields, so order and count
    // are checked along with the texts.
    friend bool operator==(const FieldText&, const FieldText&) = default;
};

// The test library uses this to print a mismatch. The cut at 40 characters keeps a failure
// readable when a literal value is long.
std::ostream& operator<<(std::ostream& out, const FieldText& f) {
    return out << "[" << f.section << "] " << f.key << "=" << f.value.substr(0, 40);
}

struct Reading {
    std::vector<FieldText> fields;
    // Counts the calls of the reader's second callback, the one made when a field name is too long
    // and gets cut.
    int longNames = 0;
};

// Feeds `body` in pieces of at most `piece` bytes and notes what the sink receives. `piece` must
// not be 0, or the loop would never advance.
Reading ReadFields(const std::string& body, std::size_t piece) {
    Reading reading;
    FormFieldReader reader(
        [&](const FormField& field) {
            switch (field.kind) {
            case FormField::Kind::Literal:
                reading.fields.push_back({"Form Literal", field.name, field.value});
                break;
            case FormField::Kind::External:
                // Just the length of the decoded value is kept: "%0D%0A" is noted as "2", not as
                // its six raw characters.
                reading.fields.push_back({"Form External", field.name, std::to_string(field.value.size())});
                break;
            case FormField::Kind::Huge:
                // A huge field is described by its place in the raw body. In "a=1&v=..." the value
                // of v starts after six bytes, so 70000 raw bytes there are noted as "6 70000".
                reading.fields.push_back({"Form Huge", field.name,
                                          std::to_string(field.rawOffset) + " " + std::to_string(field.rawLength)});
                break;
            }
            // Returning true tells the reader to go on; FormFieldReaderStop covers the other
            // answer.
            return true;
        },
        [&] { ++reading.longNames; });
    for (std::size_t at = 0; at < body.size(); at += piece) {
        // The last piece may be shorter than the others, so its length is capped at what is left
        // of the body.
        EXPECT_TRUE(reader.Feed(std::span<const char>(body.data() + at, std::min(piece, body.size() - at))));
    }
    // The last field has no "&" after it, so the reader cannot know that it is complete until
    // Finish is called.
    EXPECT_TRUE(reader.Finish());
    return reading;
}

struct FormRow {
    // Becomes the ending of the test's name, so it must be unique among the rows and made of
    // letters, digits and underscores.
    const char* name;
    std::string body;
    std::vector<FieldText> fields;
    int longNames = 0;
};

class FormFields : public ::testing::TestWithParam<FormRow> {};

TEST_P(FormFields, WholeBody) {
    // One more than the body size puts everything into a single Feed and keeps the piece size
    // above 0 even for an empty body.
    const Reading reading = ReadFields(GetParam().body, GetParam().body.size() + 1);
    EXPECT_EQ(reading.fields, GetParam().fields);
    EXPECT_EQ(reading.longNames, GetParam().longNames);
}

TEST_P(FormFields, EverySplitGivesTheSameFields) {
    const std::string& body = GetParam().body;
    // The loop reads the whole body once for each piece length, so its work grows with the square
    // of the size.
    if (body.size() > 400) GTEST_SKIP() << "long bodies are fed in pieces below";
    // A piece length of 1 cuts between all bytes, including inside an escape such as %0D and
    // between a name and its "=".
    for (std::size_t piece = 1; piece <= body.size(); ++piece) {
        const Reading reading = ReadFields(body, piece);
        // ASSERT stops at the first piece length that fails, where EXPECT would repeat much the
        // same mismatch for the lengths after it.
        ASSERT_EQ(reading.fields, GetParam().fields) << "pieces of " << piece;
        ASSERT_EQ(reading.longNames, GetParam().longNames) << "pieces of " << piece;
    }
}

TEST_P(FormFields, OddPiecesGiveTheSameFields) {
    // With 65535 the body of HugeAtTheEnd, 65538 bytes, arrives as one large piece and a rest of 3
    // bytes, so the value crosses from one call to the next.
    for (std::size_t piece : {7u, 4096u, 65535u}) {
        EXPECT_EQ(ReadFields(GetParam().body, piece).fields, GetParam().fields) << "pieces of " << piece;
    }
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// The rows pin down how a field's kind is chosen. Raw length comes first: 65535 bytes are still
// decoded, 65536 make the field Huge. Then the decoded text decides: 256 printable characters are
// Literal, while 300 of them, a line break or a high byte give External. A suffix is added only
// when a name equals the one just before it, so x, x, x gives x, x_1, x_2, but x, y, x leaves the
// second x alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, FormFields,
    ::testing::Values(
        FormRow{"LiteralAndExternal", "a=1&b=hello+world&c=%0D%0A",
                {{"Form Literal", "a", "1"}, {"Form Literal", "b", "hello world"}, {"Form External", "c", "2"}}},
        FormRow{"RepeatsGetSuffixes", "x=1&x=2&x=3",
                {{"Form Literal", "x", "1"}, {"Form Literal", "x_1", "2"}, {"Form Literal", "x_2", "3"}}},
        FormRow{"RepeatFurtherAwayKeepsItsName", "x=1&y=2&x=3",
                {{"Form Literal", "x", "1"}, {"Form Literal", "y", "2"}, {"Form Literal", "x", "3"}}},
        FormRow{"RepeatCounterResets", "x=1&x=2&y=3&y=4",
                {{"Form Literal", "x", "1"}, {"Form Literal", "x_1", "2"}, {"Form Literal", "y", "3"},
                 {"Form Literal", "y_1", "4"}}},
        FormRow{"TrailingNameWithoutEquals", "a=1&z", {{"Form Literal", "a", "1"}}},
        FormRow{"EmptyValueAndEmptyBody", "a=&b=2", {{"Form Literal", "a", ""}, {"Form Literal", "b", "2"}}},
        FormRow{"NameStaysRaw", "a+b%21=x%21", {{"Form Literal", "a+b%21", "x!"}}},
        FormRow{"AtMost256PrintableIsLiteral", "v=" + Repeat('p', 256), {{"Form Literal", "v", Repeat('p', 256)}}},
        FormRow{"LongerIsExternal", "v=" + Repeat('p', 300), {{"Form External", "v", "300"}}},
        FormRow{"HighBytesAreExternal", "v=%E9", {{"Form External", "v", "1"}}},
        FormRow{"LongNameCut", Repeat('n', 130) + "=1&b=2",
                {{"Form Literal", Repeat('n', 123), "1"}, {"Form Literal", "b", "2"}}, 1},
        FormRow{"RawValueOf65535IsDecoded", "a=1&v=" + Repeat('q', 65535) + "&b=2",
                {{"Form Literal", "a", "1"}, {"Form External", "v", "65535"}, {"Form Literal", "b", "2"}}},
        FormRow{"RawValueOf70000IsHuge", "a=1&v=" + Repeat('%', 70000) + "&b=2",
                {{"Form Literal", "a", "1"}, {"Form Huge", "v", "6 70000"}, {"Form Literal", "b", "2"}}},
        FormRow{"HugeAtTheEnd", "v=" + Repeat('x', 65536), {{"Form Huge", "v", "2 65536"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormFieldReaderStop, ASinkThatFailsStopsTheReading) {
    int seen = 0;
    // The sink accepts the first field and refuses the second, so `seen` is 1 after "a" and 2
    // after "b".
    FormFieldReader reader([&](const FormField&) { return ++seen < 2; });
    const std::string body = "a=1&b=2&c=3";
    EXPECT_FALSE(reader.Feed(std::span<const char>(body.data(), body.size())));
    // The refusal has to last: if Finish still delivered "c=3", `seen` would end at 3.
    EXPECT_FALSE(reader.Finish());
    EXPECT_EQ(seen, 2);
}

TEST(FormDecoding, PlusThenEscapes) {
    // Plus signs turn into blanks before the escapes are decoded. In the other order the "+" that
    // comes from %2B would be turned into a blank as well.
    EXPECT_EQ(DecodeFormValue("a+b%2Bc"), "a b+c");
    EXPECT_EQ(DecodeFormValue("%41%4a"), "AJ");
    // An escape cut short by the end of the text is dropped, not copied through.
    EXPECT_EQ(DecodeFormValue("ab%4"), "ab");
    // The length is given explicitly because a plain "\0" literal would be taken as an empty
    // string.
    EXPECT_EQ(DecodeFormValue("%00"), std::string(1, '\0'));
    EXPECT_FALSE(IsPrintableText(std::string(1, '\0')));
    EXPECT_TRUE(IsPrintableText("Hello, world! ~"));
}

TEST(FormContentType, WholeValueCompared) {
    EXPECT_TRUE(IsUrlEncodedForm("application/x-www-form-urlencoded"));
    EXPECT_TRUE(IsUrlEncodedForm("Application/WWW-Form-URLEncoded"));
    // A parameter after the media type makes the value differ, so such a body is not taken for a
    // form.
    EXPECT_FALSE(IsUrlEncodedForm("application/x-www-form-urlencoded; charset=x"));
    EXPECT_FALSE(IsUrlEncodedForm("multipart/form-data"));
}

// ---- the sections of a request ----

CgiRequestFacts Facts(bool post) {
    CgiRequestFacts facts;
    facts.method = post ? "POST" : "GET";
    facts.isPost = post;
    // The content facts are filled in for a GET too, so the GET test shows that the sections leave
    // them out because of `isPost` and not because they are empty.
    facts.contentLength = 7;
    facts.contentType = "application/x-www-form-urlencoded";
    facts.contentFile = "/spool/KS0002.tmp";
    facts.remoteAddress = "10.0.0.9";
    facts.scriptName = "/wincgi/prog";
    facts.serverAdmin = "admin@x";
    facts.serverName = "www.x";
    facts.serverPort = 80;
    facts.serverSoftware = "Pelorin/0.1";
    facts.outputFile = "/spool/KS0002.out";
    facts.hasGmtOffset = true;
    // Eight hours behind GMT, in seconds: -8 * 3600.
    facts.gmtOffsetSeconds = -28800;
    return facts;
}

TEST(ProfileSections, GetHasNoContentKeys) {
    ProfileWriter profile;
    AddProfileHead(profile, Facts(false));
    // An empty accept list must leave no [Accept] heading behind, and without extra headers or a
    // user agent there is no [Extra Headers] either.
    AddProfileTail(profile, Facts(false), "");
    EXPECT_EQ(profile.Text(),
              "[CGI]\n"
              "Request Protocol=HTTP/1.0\n"
              "Request Method=GET\n"
              "Executable Path=/wincgi/prog\n"
              "Server Software=Pelorin/0.1\n"
              "Server Name=www.x\n"
              "Server Port=80\n"
              "Server Admin=admin@x\n"
              "CGI Version=CGI/1.2 (WIN)\n"
              "Remote Address=10.0.0.9\n"
              "[System]\n"
              "GMT Offset=-28800\n"
              "Debug Mode=No\n"
              "Output File=/spool/KS0002.out\n");
}

TEST(ProfileSections, PostWithEveryOptionalKey) {
    CgiRequestFacts facts = Facts(true);
    facts.pathInfo = "/a/b";
    facts.pathTranslated = "/srv/a/b";
    facts.urlArguments = "x~1";
    facts.remoteHost = "client.x";
    facts.userName = "ann";
    facts.authScheme = "Basic";
    facts.traceOn = true;
    facts.userAgent = "Agent/2";
    // Each header takes a different way: Referer and "from" go into [CGI] with their spelling
    // kept, X-Thing goes to [Extra Headers], and the proxy credentials and the name with a blank
    // are left out.
    facts.headers = {{"Referer", "http://r/"}, {"X-Thing", "1"}, {"from", "me@x"},
                     {"Proxy-Authorization", "Basic c2VjcmV0"}, {"Bad Name", "v"}};
    ProfileWriter profile;
    AddProfileHead(profile, facts);
    FormField field;
    field.name = "a";
    field.value = "1";
    // The form field is added between head and tail, and sections appear in the order of their
    // first writing, so [Form Literal] lands after [System] and before [Accept].
    AddFormField(profile, field, "");
    AddProfileTail(profile, facts, "text/html; q=0.9, image/gif");
    EXPECT_EQ(profile.Text(),
              "[CGI]\n"
              "Request Protocol=HTTP/1.0\n"
              "Request Method=POST\n"
              "Executable Path=/wincgi/prog\n"
              "Logical Path=/a/b\n"
              "Physical Path=/srv/a/b\n"
              "Query String=x~1\n"
              "Server Software=Pelorin/0.1\n"
              "Server Name=www.x\n"
              "Server Port=80\n"
              "Server Admin=admin@x\n"
              "CGI Version=CGI/1.2 (WIN)\n"
              "Remote Host=client.x\n"
              "Remote Address=10.0.0.9\n"
              "Authenticated Username=ann\n"
              "Authentication Method=Basic\n"
              "Content Type=application/x-www-form-urlencoded\n"
              "Content Length=7\n"
              "Referer=http://r/\n"
              "from=me@x\n"
              "[System]\n"
              "GMT Offset=-28800\n"
              "Debug Mode=Yes\n"
              "Output File=/spool/KS0002.out\n"
              "Content File=/spool/KS0002.tmp\n"
              "[Form Literal]\n"
              "a=1\n"
              "[Accept]\n"
              "image/gif=Yes\n"
              "[Extra Headers]\n"
              "User-Agent=Agent/2\n"
              "X-Thing=1\n");
}

TEST(ProfileSections, FormKeysOfEachKind) {
    ProfileWriter profile;
    FormField external;
    external.kind = FormField::Kind::External;
    external.name = "c";
    external.value = "\r\n";
    // The profile carries the path of the file and the decoded length, here 2 for CR and LF,
    // instead of the value itself.
    AddFormField(profile, external, "/spool/KS0002.000");
    FormField huge;
    huge.kind = FormField::Kind::Huge;
    huge.name = "h";
    huge.rawOffset = 12;
    huge.rawLength = 70000;
    // A huge field needs no file of its own, as its offset and length point into the raw content.
    AddFormField(profile, huge, "");
    EXPECT_EQ(profile.Text(), "[Form External]\nc=/spool/KS0002.000 2\n[Form Huge]\nh=12 70000\n");
}

}  // namespace
}  // namespace sorvane
