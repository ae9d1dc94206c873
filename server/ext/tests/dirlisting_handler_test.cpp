// The listing handler on a real folder and a loopback connection: whole pages compared
// byte for byte with pages built from the listing's format strings, with display options
// from a table standing in for the registry manager.
#include "messages/MessageIds.h"
#include "platform/testsupport/TestHome.h"
#include "server/ext/DirListingHandler.h"

#include "server/conn/ConnectionIo.h"
#include "server/conn/Responses.h"
#include "server/ext/ListingCache.h"
#include "server/tests/ServeConnectionTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using testsupport::ConnectLoopback;
using testsupport::Connection;
using testsupport::MaskLogDate;
using testsupport::ReadFile;
using testsupport::ReadUntilClosed;

// Serves real folders through ServeDirectoryListingWith over a loopback connection and checks the
// bytes received, the log lines, the reported events and the tables kept between requests.
// ListingHome supplies the folder, message texts and logger; ServeListing fills in a request
// context, runs the handler and reads the answer. The fake lookups read fakeOptions, duringLookup
// and fakeGeneration, which outlive a single test, so these have to be set before a listing is
// served. Expected pages are put together from PageStart, TableStart, the row builders and
// PageEnd, which lean on this formatter and its limit of 4095 characters. Kept listings are
// compared with ones read afresh.
std::string Printf(const char* format, auto... args) {
    char buffer[4096];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// ---- Display options standing in for the registry manager ------------------------------

struct FakeOption {
    // An unset field sends the lookup on to the next candidate, while 0 or an empty string is an
    // answer and stops it. An option of {0, nullopt, nullopt} for "secret.txt" therefore hides
    // that file but leaves its icon to "*.txt".
    std::optional<int> visible;
    std::optional<std::string> icon;
    std::optional<std::string> description;
};

// By the names the registry manager uses: "<Parent Dir>", "<Title Spacer>", "<Sub Dir>",
// "<Default File>", "*.ext" patterns and file names.
std::map<std::string, FakeOption> fakeOptions;

// Goes from the exact name to the pattern to the default, separately for the field asked for.
// "a.txt" tries "a.txt", "*.txt" and "<Default File>", and may take its visibility from one and
// its icon from another. The pointer returned leads into fakeOptions, so it must be used before
// the map changes.
template <typename Field>
const Field* FindOption(const char* name, std::int32_t isSubDir, std::optional<Field> FakeOption::*field) {
    std::string key = name;
    // The parent row and the space before the column titles are asked for as ".." and " ".
    // Replacing them first also keeps ".." from being taken for a name with an extension.
    if (key == "..") key = "<Parent Dir>";
    if (key == " ") key = "<Title Spacer>";
    std::vector<std::string> chain = {key};
    const std::size_t dot = key.find('.');
    // The pattern starts at the first dot, so "a.tar.gz" looks for "*.tar.gz" and not for "*.gz".
    // A name that begins with "<" skips the pattern, which also sends a file named "<b>.txt"
    // straight to "<Default File>".
    if (dot != std::string::npos && key[0] != '<') chain.push_back("*" + key.substr(dot));
    chain.push_back(isSubDir ? "<Sub Dir>" : "<Default File>");
    for (const std::string& candidate : chain) {
        const auto found = fakeOptions.find(candidate);
        // Finding the entry is not enough: without the wanted field the search has to go on, or an
        // option that sets just the visibility would cut off the icon and description behind it.
        if (found != fakeOptions.end() && (found->second.*field).has_value()) return &*(found->second.*field);
    }
    return nullptr;
}

// Runs inside the visible lookup of each entry, after the entry was first examined.
std::function<void(const char* name)> duringLookup;

std::int32_t FakeVisible(std::int32_t, const char*, const char* name, std::int32_t isSubDir, std::int32_t* visible) {
    // The hook runs before the value is looked up, so it may remove a file or count the call. The
    // icon and description lookups do not run it, which makes one call stand for one entry asked
    // about.
    if (duringLookup) duringLookup(name);
    const int* value = FindOption(name, isSubDir, &FakeOption::visible);
    // No candidate has the field. The handler takes this as a failed lookup, leaves the entry out
    // and reports an event, unlike a found 0, which hides the entry by choice.
    if (value == nullptr) return RM_ERR_GENERIC;
    *visible = *value;
    return RM_OK;
}

std::int32_t FakeIcon(std::int32_t, const char*, const char* name, std::int32_t isSubDir, char* icon) {
    const std::string* value = FindOption(name, isSubDir, &FakeOption::icon);
    if (value == nullptr) return RM_ERR_GENERIC;
    // Writes at most 256 bytes with the terminator, so the caller's buffer has to be at least that
    // large.
    std::snprintf(icon, 256, "%s", value->c_str());
    return RM_OK;
}

std::int32_t FakeDescription(std::int32_t, const char*, const char* name, std::int32_t isSubDir, char* text) {
    const std::string* value = FindOption(name, isSubDir, &FakeOption::description);
    if (value == nullptr) return RM_ERR_GENERIC;
    std::snprintf(text, 256, "%s", value->c_str());
    return RM_OK;
}

// Without a generation lookup the handler cannot tell whether the options have changed, so it
// keeps no finished listing. The page tests and Fresh depend on this to have the folder read at
// each request.
constexpr DisplayOptionLookups kFakeLookups{&FakeVisible, &FakeIcon, &FakeDescription, nullptr};

// The same options with a generation, so that finished listings are kept between requests.
std::uint64_t fakeGeneration = 1;
std::int32_t FakeGeneration(std::uint64_t* generation) {
    *generation = fakeGeneration;
    return RM_OK;
}
constexpr DisplayOptionLookups kCachingLookups{&FakeVisible, &FakeIcon, &FakeDescription, &FakeGeneration};

// The options a new tree starts with, in short.
std::map<std::string, FakeOption> StandardOptions() {
    // Built anew at each call, so a test can alter its copy freely. The spacer is marked not
    // visible yet has an icon, and that icon is what decides whether a page shows icons at all.
    return {
        {"<Parent Dir>", {1, "/icons/BACK.GIF", ""}},
        {"<Sub Dir>", {1, "/icons/MENU.GIF", ""}},
        {"<Default File>", {1, "/icons/PLAIN.GIF", ""}},
        {"<Title Spacer>", {0, "/icons/DBLANK.GIF", ""}},
        {"*.html", {1, "/icons/LAYOUT.GIF", "HTML document"}},
        {"*.txt", {1, "/icons/TEXT.GIF", "Text file"}},
    };
}

// ---- Expected pages, from the format strings ---------------------------------------------

// Files are dated 5 March 2026, 07:08 (the tests run in UTC).
constexpr std::time_t kFileTime = 1772694480;
// Has to agree with kFileTime and the UTC zone set by ListingHome. The day has no leading zero,
// which makes 14 characters, and FileRow pads them to 15.
constexpr const char* kFileDate = "5-Mar-26 07:08";

// The settings that change the layout of the table. Expected pages get the shape the handler
// should end up with, which can differ from the settings asked for: without a spacer icon the page
// is plain even when icons are on.
struct Shape {
    bool icons = false;
    bool selectable = false;
    bool descriptions = false;
};

std::string PageStart(const std::string& title) {
    return Printf("<HEAD><TITLE>%s</TITLE></HEAD><BODY>%c", title.c_str(), '\n');
}
std::string Heading(const std::string& title) { return Printf("<H1>%s</H1>%c", title.c_str(), '\n'); }

std::string TableStart(const Shape& shape, const std::string& spacer = "") {
    std::string out = "<PRE>";
    // With icons the column titles are shifted by an image too, so that they stay above the names.
    if (shape.icons) out += Printf("<IMG SRC=\"%s\"> ", spacer.c_str());
    out += Printf("%-22.22s    %-13.13s     %5.5s  %s%c<HR>%c", "Name", "Last modified", "Size",
                  shape.descriptions ? "Description" : " ", '\n', '\n');
    return out;
}

std::string RowStart(const Shape& shape, const std::string& link, const std::string& text,
                     const std::string& icon) {
    // The text is cut to 22 before the closing tag is added, so the tag itself cannot be cut off:
    // 22 and the 4 of "</A>" fill the 26 of the format exactly. "a.txt" makes 9 characters and
    // gets 17 spaces. Widths count bytes, so a name shown with character references needs its row
    // written out by hand.
    const std::string cell = text.substr(0, 22) + "</A>";
    if (!shape.icons) return Printf("<A HREF=\"%s\">%-26.26s     ", link.c_str(), cell.c_str());
    // A selectable icon stands inside the link, with BORDER=0 against the frame browsers draw
    // around linked images. Otherwise the image comes before the link and only the name can be
    // clicked.
    if (shape.selectable) {
        return Printf("<A HREF=\"%s\"><IMG SRC=\"%s\" BORDER=0>%-26.26s     ", link.c_str(), icon.c_str(),
                      cell.c_str());
    }
    return Printf("<IMG SRC=\"%s\"><A HREF=\"%s\">%-26.26s     ", icon.c_str(), link.c_str(), cell.c_str());
}

std::string RowEnd(const Shape& shape, const std::string& description) {
    return shape.descriptions ? Printf("%s\n", description.c_str()) : std::string("\n");
}

std::string DirRow(const Shape& shape, const std::string& link, const std::string& text,
                   const std::string& icon = "", const std::string& description = "") {
    // Date and size are blank but keep their widths of 15 and 5, so that descriptions stay in one
    // column with those of the files.
    return RowStart(shape, link, text, icon) + Printf("%15.15s   %5.5s  ", "", "") + RowEnd(shape, description);
}

std::string FileRow(const Shape& shape, const std::string& link, const std::string& text, const std::string& size,
                    const std::string& icon = "", const std::string& description = "") {
    return RowStart(shape, link, text, icon) + Printf("%-15.15s   ", kFileDate) +
           Printf(size[0] == '&' ? "%9.9s  " : "%5.5s  ", size.c_str()) + RowEnd(shape, description);
}

std::string PageEnd() { return "</PRE></BODY>"; }

// ---- The fixture: a home with the shipped message texts and running logs ------------------

class ListingHome {
public:
    // Sets the time zone before a date is formatted, makes the folders the logs go to before the
    // logger opens them, and installs the event observer last. Failures are added and not
    // asserted, because googletest's fatal assertions cannot be used in a constructor.
    ListingHome() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        if (!owned) {
            ADD_FAILURE() << "no test home";
            return;
        }
        home = owned.path();
        ::mkdir((home + "/logs").c_str(), 0700);
        ::mkdir((home + "/htdocs").c_str(), 0755);
        SetEventLogEnabled(false);
        // The message texts come from the source tree named by the environment, or else from the
        // current directory. Tests that compare message text, such as the one for a header that
        // cannot be sent, need them loaded.
        const char* source = std::getenv("PELORIN_SOURCE_DIR");
        const std::string messages = std::string(source ? source : ".") + "/messages/pelorms1.mc";
        MessageLoadReport report;
        if (LoadMessageTableFrom(messages, &report) != 0) ADD_FAILURE() << "messages: " << report.insert;
        settings.accessLog = home + "/logs/access.log";
        settings.errorLog = home + "/logs/error.log";
        settings.debugLog = home + "/logs/debug.log";
        if (StartLogger(settings, {false, {}, &ReportLoggerEvent}) != 0) ADD_FAILURE() << "the logger did not start";
        // The observer holds a pointer to this object, so the destructor has to take it away
        // before the members go. The lock covers events reported from another thread while a test
        // reads the list.
        SetEventObserver([this](const ReportedEvent& event) {
            std::lock_guard lock(eventsMutex);
            events.push_back(event.messageId);
        });
    }
    // The observer goes first, then the logger stops while its folder is still there. The
    // temporary home is a member, so it is removed after this body has finished.
    ~ListingHome() {
        SetEventObserver({});
        StopLogs();
    }

    // May run twice, once from a test that wants to read a log and again from the destructor;
    // hence the check that the logger still runs. After the join the log lines are in the files,
    // which is why tests call it before reading them.
    void StopLogs() {
        if (LoggerRunning()) RequestLoggerStop();
        JoinLogger();
    }

    std::vector<std::uint32_t> Events() {
        // Hands out a copy made under the lock, so a test can search it while more events come in.
        std::lock_guard lock(eventsMutex);
        return events;
    }

private:
    platform::testsupport::TestHome owned{"dirlisting"};   // removed after the logger stops

public:
    std::string home;
    LogSettings settings;
    std::mutex eventsMutex;
    std::vector<std::uint32_t> events;
};

// A file of `size` bytes (or with `content`) dated kFileTime.
void MakeFile(const std::string& path, std::uint64_t size, const std::string& content = "") {
    // Truncates a file that is already there, so the same call can rewrite one with new content.
    // The assertions here end this helper and not the test that called it.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << path;
    if (!content.empty()) {
        ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    } else {
        // Sets the length without writing data, which makes a file of 3,000,000 bytes cheap. When
        // content is given, size is ignored.
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    }
    // Comes after the data, because writing would move the modification time to now and the rows
    // would no longer show kFileDate.
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ASSERT_EQ(::futimens(fd.get(), times), 0);
}

void MakeDir(const std::string& path, mode_t mode = 0755) { ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path; }

struct Request {
    std::string urlPath = "/";
    std::string method = "GET";
    bool simple = false;
    std::int32_t contentLength = 0;
    // Zeroed, and so with listings off: a test that wants a page has to assign the result of
    // Settings, which turns them on.
    DirListProps settings{};
    const DisplayOptionLookups* lookups = &kFakeLookups;
};

DirListProps Settings(bool icons = false, bool selectable = false, bool descriptions = false, bool titles = false,
                      const char* header = "", const char* footer = "") {
    DirListProps props{};
    // Listings are allowed here for all callers; the test for the refusal sets this back to 0
    // afterwards. Header and footer names are cut if they do not fit their fields, and an empty
    // name means there is none.
    props.allowDirLists = 1;
    props.includeIcons = icons;
    props.iconsSelectable = selectable;
    props.showDescs = descriptions;
    props.titlesFromHTML = titles;
    std::snprintf(props.indexHeader, sizeof props.indexHeader, "%s", header);
    std::snprintf(props.indexFooter, sizeof props.indexFooter, "%s", footer);
    return props;
}

// Serves one listing of `directory` and returns everything the client received.
std::string ServeListing(const std::string& directory, const Request& request) {
    // Fills in what the handler would find after a request has been parsed and mapped to a folder,
    // then calls it directly on this thread. No dispatching and no server loop take part.
    Connection connection = ConnectLoopback();
    auto context = std::make_unique<RequestContext>();
    BeginConnectionIo(context->connection, connection.server.get(), -1, 5000);
    context->treeId = 1;
    context->elapsedMs = TickCount();
    context->connection.remoteAddr = htonl(INADDR_LOOPBACK);
    CopyField(context->request->methodName, request.method);
    context->headOnly = request.method == "HEAD";
    context->request->simpleRequest = request.simple;
    // A simple request has no version, so the protocol stays empty and the request line below ends
    // after the path.
    if (!request.simple) CopyField(context->request->protocol, "HTTP/1.0");
    CopyField(context->request->requestLine,
              request.method + " " + request.urlPath + (request.simple ? "" : " HTTP/1.0"));
    CopyField(context->request->urlPath, request.urlPath);
    // As dispatch leaves a folder it mapped.
    CopyField(context->mapping.urlPath, request.urlPath);
    CopyField(context->mapping.physicalPath, directory);
    context->mapping.targetKind = TargetKind::File;
    context->mapping.trailingSlash = 1;
    context->request->contentLength = request.contentLength;
    context->treeData = std::make_unique<TreeDataProps>();
    *context->treeData = TreeDataProps{};
    CopyField(context->treeData->treeName, "Main");
    CopyField(context->treeData->treeAdmin, "admin@example.org");
    // The handler gets its own copy of the settings, so one Request can serve several listings.
    context->dirListSettings = std::make_unique<DirListProps>(request.settings);
    ServeDirectoryListingWith(*context, *request.lookups);
    // The server's end has to be closed before the read: ReadUntilClosed goes on until the peer
    // closes, and would wait for it in vain otherwise.
    connection.server.reset();
    return ReadUntilClosed(connection.client.get());
}

std::string BodyOf(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    // Skips the four bytes of the blank line. An answer without one, such as that to a simple
    // request, comes back whole.
    return end == std::string::npos ? response : response.substr(end + 4);
}

// ---- Whole pages --------------------------------------------------------------------------

struct PageRow {
    const char* name;
    std::function<void(const std::string& root)> makeFiles;   // the folder is root + "/docs"
    std::string urlPath;
    DirListProps settings;
    std::map<std::string, FakeOption> options;
    // A function, so that the page is put together when the test runs and not when the table is
    // set up. It uses the same builders for each row, which keeps a change of format in one place.
    std::function<std::string()> expected;
};

// Googletest would otherwise print the raw bytes of the row when it reports a failure.
void PrintTo(const PageRow& row, std::ostream* out) { *out << row.name; }

class ListingPageTest : public ::testing::TestWithParam<PageRow> {};

TEST_P(ListingPageTest, WritesThePage) {
    const PageRow& row = GetParam();
    ListingHome home;
    // The folder on disk is the same for the rows while the URL path varies. Title and parent row
    // go by the URL, so "/" gives no parent row although this folder does have a parent.
    const std::string directory = home.home + "/htdocs/docs";
    MakeDir(directory);
    // Passes the path of the listed folder itself, so rows add their file names to it directly.
    row.makeFiles(directory);
    fakeOptions = row.options;
    Request request;
    request.urlPath = row.urlPath;
    request.settings = row.settings;
    const std::string response = ServeListing(directory, request);
    EXPECT_EQ(BodyOf(response), row.expected());
}

const Shape kPlain{};
const Shape kWithDescriptions{false, false, true};

std::string Title(const char* urlPath) { return std::string("Index of ") + urlPath; }

INSTANTIATE_TEST_SUITE_P(
    Pages, ListingPageTest,
    ::testing::Values(
        PageRow{"ParentDirectoriesThenFiles",
                [](const std::string& d) {
                    // The files are made in another order than the page shows them, so the sorting
                    // must come from the handler. The parent row links to "/docs/", the URL one
                    // level above "/docs/sub/", and subdirectories come before files although
                    // "zeta" is last by name.
                    MakeFile(d + "/b.txt", 0);
                    MakeFile(d + "/A.txt", 500);
                    MakeDir(d + "/zeta");
                },
                "/docs/sub/", Settings(), StandardOptions(),
                [] {
                    return PageStart(Title("/docs/sub/")) + Heading(Title("/docs/sub/")) + TableStart(kPlain) +
                           DirRow(kPlain, "/docs/", "..") + DirRow(kPlain, "zeta/", "zeta/") +
                           FileRow(kPlain, "A.txt", "A.txt", "&#60; 1K") + FileRow(kPlain, "b.txt", "b.txt", "0K") +
                           PageEnd();
                }},
        PageRow{"RootHasNoParentRow", [](const std::string& d) { MakeFile(d + "/a.txt", 2048); }, "/",
                Settings(), StandardOptions(),
                [] {
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           FileRow(kPlain, "a.txt", "a.txt", "   2K") + PageEnd();
                }},
        PageRow{"SizeTexts",
                [](const std::string& d) {
                    // The sizes reach the different texts: nothing is "0K", 500 bytes are less
                    // than one K, 2048 are exactly 2K, and 3,000,000 are about 2.86 times
                    // 1,048,576 and show as "2M", cut and not rounded.
                    MakeFile(d + "/a", 0);
                    MakeFile(d + "/b", 500);
                    MakeFile(d + "/c", 2048);
                    MakeFile(d + "/d", 3000000);
                },
                "/", Settings(), StandardOptions(),
                [] {
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           FileRow(kPlain, "a", "a", "0K") + FileRow(kPlain, "b", "b", "&#60; 1K") +
                           FileRow(kPlain, "c", "c", "   2K") + FileRow(kPlain, "d", "d", "   2M") + PageEnd();
                }},
        PageRow{"NamesEscaped",
                [](const std::string& d) {
                    // The link percent-escapes "<" and ">", while the text uses character
                    // references. A space is "%20" in both. "javascript:x" gets "./" in front,
                    // since a browser would read the part before the colon as a scheme.
                    MakeFile(d + "/my file.txt", 1);
                    MakeFile(d + "/<b>.txt", 1);
                    MakeFile(d + "/javascript:x", 1);
                },
                "/", Settings(), StandardOptions(),
                [] {
                    // Written out because FileRow counts bytes: the shown "<b>.txt" has 7 columns
                    // but its text has 13 bytes. The padding is 22 - 7 = 15 plus the 5 spaces
                    // after the cell.
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           "<A HREF=\"%3cb%3e.txt\">&lt;b&gt;.txt</A>" + std::string(15 + 5, ' ') +
                           Printf("%-15.15s   %9.9s  \n", kFileDate, "&#60; 1K") +
                           FileRow(kPlain, "./javascript:x", "javascript:x", "&#60; 1K") +
                           FileRow(kPlain, "my%20file.txt", "my%20file.txt", "&#60; 1K") + PageEnd();
                }},
        PageRow{"ControlBytesShownAsControlPictures",
                [](const std::string& d) {
                    // A control byte is shown as the character at 9216 plus its value: LF is 10
                    // and gives 9226, CR 9229, tab 9225 and escape 9243. DEL has a picture of its
                    // own, 9249.
                    MakeFile(d + "/new\nline.txt", 1);
                    MakeFile(d + "/cr\rname.txt", 1);
                    MakeFile(d + "/tab\tdel\x7f", 1);
                    MakeDir(d + "/sub\x1b[2J");
                },
                "/", Settings(), StandardOptions(),
                [] {
                    // Each control byte is one column of the text, and the page keeps one
                    // line a row; the link holds the byte percent-escaped.
                    const auto row = [](const char* link, const std::string& text, std::size_t columns) {
                        // Takes the number of shown columns from the caller, as the text's length
                        // in bytes says nothing about it. "sub", the picture and "[2J/" make 8
                        // columns, so 22 - 8 + 5 = 19 spaces follow.
                        return "<A HREF=\"" + std::string(link) + "\">" + text + "</A>" +
                               std::string(22 - columns + 5, ' ');
                    };
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           row("sub%1b[2J/", "sub&#9243;[2J/", 8) + Printf("%15.15s   %5.5s  \n", "", "") +
                           row("cr%0dname.txt", "cr&#9229;name.txt", 11) +
                           Printf("%-15.15s   %9.9s  \n", kFileDate, "&#60; 1K") +
                           row("new%0aline.txt", "new&#9226;line.txt", 12) +
                           Printf("%-15.15s   %9.9s  \n", kFileDate, "&#60; 1K") +
                           row("tab%09del%7f", "tab&#9225;del&#9249;", 8) +
                           Printf("%-15.15s   %9.9s  \n", kFileDate, "&#60; 1K") + PageEnd();
                }},
        PageRow{"ThirtyCharacterNameCut",
                [](const std::string& d) { MakeFile(d + "/abcdefghijklmnopqrstuvwxyz0123", 1); }, "/",
                Settings(), StandardOptions(),
                [] {
                    // The text stops after 22 characters without a mark for the cut, but the link
                    // keeps all 30, or it would lead nowhere.
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           "<A HREF=\"abcdefghijklmnopqrstuvwxyz0123\">abcdefghijklmnopqrstuv</A>     " +
                           Printf("%-15.15s   %9.9s  \n", kFileDate, "&#60; 1K") + PageEnd();
                }},
        PageRow{"HeaderAsTextInsidePre",
                [](const std::string& d) { MakeFile(d + "/HEADER.txt", 0, "Hello <world>\n"); }, "/",
                Settings(false, false, false, false, "HEADER.txt"), StandardOptions(),
                [] {
                    // A text header takes the place of the heading and stands in its own PRE. Its
                    // "<world>" is sent unescaped. The header file is listed as an entry as well.
                    return PageStart(Title("/")) + "<PRE>Hello <world>\n</PRE>" + TableStart(kPlain) +
                           FileRow(kPlain, "HEADER.txt", "HEADER.txt", "&#60; 1K") + PageEnd();
                }},
        PageRow{"HeaderAsHtmlAsItStands",
                [](const std::string& d) { MakeFile(d + "/HEADER.html", 0, "<H2>Files</H2>\n"); }, "/",
                Settings(false, false, false, false, "HEADER.html"), StandardOptions(),
                [] {
                    return PageStart(Title("/")) + "<H2>Files</H2>\n" + TableStart(kPlain) +
                           FileRow(kPlain, "HEADER.html", "HEADER.html", "&#60; 1K") + PageEnd();
                }},
        PageRow{"HeaderMissingGivesTheHeading", [](const std::string&) {}, "/",
                Settings(false, false, false, false, "HEADER.txt"), StandardOptions(),
                [] { return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) + PageEnd(); }},
        PageRow{"EmptyHeaderStillReplacesTheHeading",
                [](const std::string& d) { MakeFile(d + "/HEADER.html", 0); }, "/",
                Settings(false, false, false, false, "HEADER.html"), StandardOptions(),
                [] {
                    // What counts is that the header file exists, not that it holds something:
                    // with an empty one no heading appears, whereas the row before it, without the
                    // file, gets the heading.
                    return PageStart(Title("/")) + TableStart(kPlain) +
                           FileRow(kPlain, "HEADER.html", "HEADER.html", "0K") + PageEnd();
                }},
        PageRow{"FooterAfterARule",
                [](const std::string& d) { MakeFile(d + "/FOOTER.txt", 0, "bye"); }, "/",
                Settings(false, false, false, false, "", "FOOTER.txt"), StandardOptions(),
                [] {
                    // The table's PRE is closed before the rule, and the text footer opens another
                    // one that the usual page end closes.
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           FileRow(kPlain, "FOOTER.txt", "FOOTER.txt", "&#60; 1K") +
                           "</PRE><HR><PRE>bye</PRE></BODY>";
                }},
        PageRow{"IconsSelectable",
                [](const std::string& d) {
                    MakeDir(d + "/sub");
                    MakeFile(d + "/a.txt", 0);
                },
                "/docs/", Settings(true, true), StandardOptions(),
                [] {
                    // The parent row gets the icon of "<Parent Dir>", the subdirectory falls back
                    // to "<Sub Dir>", and the file takes the one of "*.txt". The three steps of
                    // the lookup thus show in one page.
                    const Shape shape{true, true, false};
                    return PageStart(Title("/docs/")) + Heading(Title("/docs/")) +
                           TableStart(shape, "/icons/DBLANK.GIF") + DirRow(shape, "/", "..", "/icons/BACK.GIF") +
                           DirRow(shape, "sub/", "sub/", "/icons/MENU.GIF") +
                           FileRow(shape, "a.txt", "a.txt", "0K", "/icons/TEXT.GIF") + PageEnd();
                }},
        PageRow{"IconsNotSelectable", [](const std::string& d) { MakeFile(d + "/a.gif", 0); }, "/",
                Settings(true, false), StandardOptions(),
                [] {
                    // There is no option for "*.gif", so the icon is that of "<Default File>".
                    const Shape shape{true, false, false};
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(shape, "/icons/DBLANK.GIF") +
                           FileRow(shape, "a.gif", "a.gif", "0K", "/icons/PLAIN.GIF") + PageEnd();
                }},
        PageRow{"IconsLeftOutWithoutSpacerIcon", [](const std::string& d) { MakeFile(d + "/a.txt", 0); }, "/",
                // The spacer's lookup falls back to "<Default File>" as any file's does:
                // without an icon there either, it has none.
                Settings(true, true), {{"*.txt", {1, "/icons/TEXT.GIF", ""}}},
                [] {
                    // The plain shape is expected although icons are switched on and the file has
                    // one: a missing spacer icon turns icons off for the whole page, since the
                    // titles could not be lined up with the rows.
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           FileRow(kPlain, "a.txt", "a.txt", "0K") + PageEnd();
                }},
        PageRow{"DescriptionsAndHtmlTitles",
                [](const std::string& d) {
                    MakeFile(d + "/a.html", 0, "<HTML><HEAD><TITLE>Annual report</TITLE></HEAD>");
                    MakeFile(d + "/b.html", 0, "<html><head><title>x</title></head>");
                    MakeFile(d + "/c.txt", 0, "c");
                },
                "/", Settings(false, false, true, true), StandardOptions(),
                [] {
                    // A title found in the file goes before the description from the options. For
                    // b.html the page's own title is not taken and the text of "*.html" stands;
                    // c.txt keeps that of "*.txt".
                    const Shape s = kWithDescriptions;
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(s) +
                           FileRow(s, "a.html", "a.html", "&#60; 1K", "", "Annual report") +
                           FileRow(s, "b.html", "b.html", "&#60; 1K", "", "HTML document") +
                           FileRow(s, "c.txt", "c.txt", "&#60; 1K", "", "Text file") + PageEnd();
                }},
        PageRow{"TitlesNotRead",
                [](const std::string& d) { MakeFile(d + "/a.html", 0, "<TITLE>Annual report</TITLE>"); }, "/",
                Settings(false, false, true, false), StandardOptions(),
                [] {
                    // With titlesFromHTML off the title in the file has no effect, though
                    // descriptions are shown.
                    const Shape s = kWithDescriptions;
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(s) +
                           FileRow(s, "a.html", "a.html", "&#60; 1K", "", "HTML document") + PageEnd();
                }},
        PageRow{"HiddenEntriesLeftOut",
                [](const std::string& d) {
                    MakeFile(d + "/secret.txt", 0);
                    MakeFile(d + "/shown.txt", 0);
                    MakeDir(d + "/private");
                },
                "/docs/", Settings(),
                [] {
                    auto options = StandardOptions();
                    // The exact name goes before the pattern, so this 0 beats the 1 of "*.txt", as
                    // "private" beats "<Sub Dir>". The parent row can be hidden in the same way.
                    options["secret.txt"] = {0, std::nullopt, std::nullopt};
                    options["private"] = {0, std::nullopt, std::nullopt};
                    options["<Parent Dir>"].visible = 0;
                    return options;
                }(),
                [] {
                    return PageStart(Title("/docs/")) + Heading(Title("/docs/")) + TableStart(kPlain) +
                           FileRow(kPlain, "shown.txt", "shown.txt", "0K") + PageEnd();
                }},
        PageRow{"EntryWithoutOptionsLeftOut",
                [](const std::string& d) {
                    // The pattern covers this file alone. The other two find no visibility in
                    // their chains, so their lookups fail and they are left out, while the missing
                    // icon and description do not hurt this one.
                    MakeFile(d + "/a.txt", 0);
                    MakeFile(d + "/b.dat", 0);
                    MakeDir(d + "/sub");
                },
                "/", Settings(), {{"*.txt", {1, std::nullopt, std::nullopt}}},
                [] {
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           FileRow(kPlain, "a.txt", "a.txt", "0K") + PageEnd();
                }},
        PageRow{"ReadOnlySubdirectoryIsADirectory",
                [](const std::string& d) { MakeDir(d + "/ro", 0555); }, "/", Settings(), StandardOptions(),
                [] {
                    // The missing write permission must not change how the entry is classed: it is
                    // still listed with a slash and without a size.
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           DirRow(kPlain, "ro/", "ro/") + PageEnd();
                }},
        PageRow{"DanglingLinkLeftOut",
                [](const std::string& d) {
                    // The link's target does not exist, so there is no size or date to show. The
                    // entry is dropped and the rest of the page is not disturbed.
                    ASSERT_EQ(::symlink((d + "/gone").c_str(), (d + "/link").c_str()), 0);
                    MakeFile(d + "/a.txt", 0);
                },
                "/", Settings(), StandardOptions(),
                [] {
                    return PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) +
                           FileRow(kPlain, "a.txt", "a.txt", "0K") + PageEnd();
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Whether the server may read a listed file --------------------------------------------

TEST(ModeLetsReadTest, OwnerGroupOthersAndRoot) {
    // An ordinary user whose primary group is also among the supplementary ones, as the system
    // often reports them.
    ReaderIdentity reader;
    reader.uid = 1000;
    reader.gid = 100;
    reader.groups = {100, 27};
    const struct {
        const char* what;
        unsigned uid, gid, mode;
        bool readable;
    } cases[] = {
        {"owner with read", 1000, 5, 0400, true},
        {"owner without read, though group and others have it", 1000, 100, 0044, false},
        {"primary group", 1, 100, 0040, true},
        {"supplementary group", 1, 27, 0040, true},
        {"group without read, though others have it", 1, 27, 0004, false},
        {"others", 1, 5, 0004, true},
        {"others without read", 1, 5, 0440, false},
    };
    // The first class that fits decides alone: owner, then group, then others. An owner with mode
    // 0044 may not read, although everyone else may, and a group member with 0004 may not either.
    for (const auto& one : cases) {
        EXPECT_EQ(ModeLetsRead(reader, one.uid, one.gid, one.mode), one.readable) << one.what;
    }
    // Left as it is constructed, this identity stands for root, who may read even with mode 0000.
    ReaderIdentity root;
    EXPECT_TRUE(ModeLetsRead(root, 1, 5, 0000));
}

// ---- Single behaviours --------------------------------------------------------------------

class ListingHandlerTest : public ::testing::Test {
protected:
    // Puts back the shared lookup state before a test changes it, because fakeOptions still holds
    // what the test before left there.
    void SetUp() override {
        duringLookup = nullptr;
        fakeOptions = StandardOptions();
        directory = home.home + "/htdocs/docs";
        MakeDir(directory);
    }
    // Hooks capture the test object, so one left in place would be called with a dead pointer by
    // the next listing served, perhaps in another suite.
    void TearDown() override { duringLookup = nullptr; }
    ListingHome home;
    std::string directory;
};

TEST_F(ListingHandlerTest, FileRemovedWhileListedIsLeftOutWhole) {
    MakeFile(directory + "/gone.txt", 0);
    MakeFile(directory + "/kept.txt", 0);
    // Removes the file between its first examination and the later steps, such as reading its size
    // for the row. An entry lost in that gap must leave no half-written row.
    duringLookup = [this](const char* name) {
        if (std::string(name) == "gone.txt") ::unlink((directory + "/gone.txt").c_str());
    };
    Request request;
    request.settings = Settings(false, false, true, true);
    const std::string body = BodyOf(ServeListing(directory, request));
    EXPECT_EQ(body, PageStart(Title("/")) + Heading(Title("/")) + TableStart(kWithDescriptions) +
                        FileRow(kWithDescriptions, "kept.txt", "kept.txt", "0K", "", "Text file") + PageEnd());
    const std::vector<std::uint32_t> events = home.Events();
    // The page does not show that something was left out, so the event is the trace for the
    // administrator.
    EXPECT_NE(std::find(events.begin(), events.end(), MSG_LISTING_ENTRY_FAILED), events.end());
}

TEST_F(ListingHandlerTest, PipeDoesNotHoldTheListing) {
    // Opening a pipe for reading waits for a writer, and here none comes: if the handler opened it
    // in the ordinary way, the test would hang instead of failing.
    ASSERT_EQ(::mkfifo((directory + "/pipe").c_str(), 0644), 0);
    Request request;
    request.settings = Settings();
    const std::string body = BodyOf(ServeListing(directory, request));
    // Compares just the start of the row, because the pipe carries the current time and not
    // kFileTime.
    EXPECT_NE(body.find(Printf("<A HREF=\"%s\">%-26.26s     ", "pipe", "pipe</A>")), std::string::npos) << body;
}

TEST_F(ListingHandlerTest, ForbiddenWhenListingsAreOff) {
    Request request;
    request.settings = Settings();
    request.settings.allowDirLists = 0;
    const std::string response = ServeListing(directory, request);
    // Here and below, rfind with position 0 tests how the answer begins, without searching the
    // rest.
    EXPECT_EQ(response.rfind("HTTP/1.0 403", 0), 0u) << response;
    home.StopLogs();
    EXPECT_NE(ReadFile(home.settings.errorLog).find("\" 403 "), std::string::npos);
}

TEST_F(ListingHandlerTest, HeadGetsTheHeadOnlyAndNoLogLine) {
    MakeFile(directory + "/a.txt", 0);
    Request request;
    request.method = "HEAD";
    request.settings = Settings();
    const std::string response = testsupport::MaskDate(ServeListing(directory, request));
    // Compares the head on both sides of the Server line and leaves the line itself out. The
    // second part ends in the blank line, so it also proves that no body follows.
    EXPECT_EQ(response.substr(0, response.find("Server:")), "HTTP/1.0 200 Ok\r\nDate: *\r\n");
    EXPECT_EQ(response.substr(response.find("MIME-version")),
              "MIME-version: 1.0\r\nContent-type: text/html; charset=UTF-8\r\n\r\n");
    home.StopLogs();
    EXPECT_EQ(ReadFile(home.settings.accessLog), "");
}

// A POST gets the same page as a GET, and the log records the method as it was sent. Neither the
// head nor the log line takes up the request's length of 10: the head has no length at all, and
// the log shows the bytes of the body.
TEST_F(ListingHandlerTest, GetWritesHeadPageAndAccessLine) {
    MakeFile(directory + "/a.txt", 0);
    Request request;
    request.urlPath = "/docs/";
    request.method = "POST";
    request.contentLength = 10;   // the request's: never the listing's
    request.settings = Settings();
    const std::string response = testsupport::MaskDate(ServeListing(directory, request));
    const std::string head = response.substr(0, response.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.substr(head.find("MIME-version")), "MIME-version: 1.0\r\nContent-type: text/html; charset=UTF-8\r\n\r\n");
    const std::string body = BodyOf(response);
    // Stops the logger so that the access line is on disk before it is read.
    home.StopLogs();
    EXPECT_EQ(MaskLogDate(ReadFile(home.settings.accessLog)),
              "127.0.0.1 - - [*] \"POST /docs/ HTTP/1.0\" 200 " + std::to_string(body.size()) + " - \"Main\"\r\n");
}

TEST_F(ListingHandlerTest, SimpleRequestGetsThePageWithoutHead) {
    Request request;
    request.simple = true;
    request.settings = Settings();
    const std::string response = ServeListing(directory, request);
    // Compares the whole answer and not just its body, so a status line or header in front would
    // fail. The folder is empty and at the root, which leaves a table without rows.
    EXPECT_EQ(response, PageStart(Title("/")) + Heading(Title("/")) + TableStart(kPlain) + PageEnd());
}

TEST_F(ListingHandlerTest, PathInTheTitleIsText) {
    // The path is shown in the TITLE and again in the heading, and both have to be escaped. CR and
    // LF become pictures as they do in file names, so a folder's name cannot break the line.
    const struct {
        const char* urlPath;
        const char* title;
    } cases[] = {
        {"/<script>/", "Index of /&lt;script&gt;/"},
        {"/a\r\nb/", "Index of /a&#9229;&#9226;b/"},   // a folder named with CR LF
    };
    for (const auto& one : cases) {
        Request request;
        request.urlPath = one.urlPath;
        request.settings = Settings();
        const std::string body = BodyOf(ServeListing(directory, request));
        EXPECT_EQ(body.rfind(PageStart(one.title) + Heading(one.title), 0), 0u) << body;
    }
}

TEST_F(ListingHandlerTest, FailedSearchIsACleanServerError) {
    Request request;
    request.settings = Settings();
    // The folder does not exist, and this must be noticed before the head goes out. Once "200 Ok"
    // has been sent the status could not be taken back.
    const std::string response = ServeListing(directory + "/missing", request);
    EXPECT_EQ(response.rfind("HTTP/1.0 500", 0), 0u) << response;
    EXPECT_EQ(response.find("200 Ok"), std::string::npos);
    const std::vector<std::uint32_t> events = home.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), MSG_LISTING_SEARCH_FAILED), events.end());
}

TEST_F(ListingHandlerTest, HeaderThatCannotBeSentGivesServerError) {
    // A directory with the header's name is there but cannot be sent as a file. That is an error,
    // unlike a header that is missing, which merely brings the heading back.
    MakeDir(directory + "/HEADER.txt");
    Request request;
    request.settings = Settings(false, false, false, false, "HEADER.txt");
    const std::string response = ServeListing(directory, request);
    EXPECT_EQ(response.rfind("HTTP/1.0 500", 0), 0u) << response;
    EXPECT_NE(response.find(FormatMessage(MSG_LISTING_INCLUDE_FAILED)), std::string::npos) << response;
    EXPECT_EQ(response.find("200 Ok"), std::string::npos);
}

TEST_F(ListingHandlerTest, FailedLookupIsReportedWithThePath) {
    MakeFile(directory + "/b.dat", 0);
    // With no options at all the lookup fails even at the default. The page is not looked at here,
    // just the event.
    fakeOptions = {};
    Request request;
    request.settings = Settings();
    ServeListing(directory, request);
    const std::vector<std::uint32_t> events = home.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), MSG_LISTING_SETTINGS_FAILED), events.end());
}

TEST_F(ListingHandlerTest, LargeHeaderIsSentWhole) {
    std::string content;
    // Makes 208,890 bytes, so a header sent from a single small buffer or by one incomplete write
    // would be cut short.
    for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
    MakeFile(directory + "/HEADER.html", 0, content);
    Request request;
    request.settings = Settings(false, false, false, false, "HEADER.html");
    const std::string body = BodyOf(ServeListing(directory, request));
    // substr stops at the end of a body that is too short, so missing data shows as a difference
    // and does not throw.
    EXPECT_EQ(body.substr(0, PageStart(Title("/")).size() + content.size()), PageStart(Title("/")) + content);
}

// ---- Listings kept between requests --------------------------------------------------------

class KeptListingTest : public ListingHandlerTest {
protected:
    void SetUp() override {
        // The base has to come first: it makes the folder to be watched and clears the hook that
        // is set below.
        ListingHandlerTest::SetUp();
        platform::UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        // Where the system offers no change notices nothing can be kept, and these tests would
        // fail for no fault of the cache. Skipping here also skips the test's body.
        if (!ListingCache::Process().Watch(folder.get()).valid) {
            GTEST_SKIP() << "changes of " << directory << " cannot be watched here";
        }
        // Counts the entries looked up. A listing taken from the cache asks for none, which is how
        // a test tells the two apart.
        duringLookup = [this](const char*) { ++lookups; };
    }
    // The body, and how many entries were looked up for it (none when it was kept).
    std::string List(const DirListProps& settings, int* looked = nullptr, const std::string& path = "") {
        Request request;
        request.settings = settings;
        request.lookups = &kCachingLookups;
        // Starts from zero for this listing, since calls made by Fresh in between are counted too.
        lookups = 0;
        std::string body = BodyOf(ServeListing(path.empty() ? directory : path, request));
        if (looked) *looked = lookups;
        return body;
    }
    // The same listing read afresh.
    std::string Fresh(const DirListProps& settings, const std::string& path = "") {
        // Keeps the default lookups, which have no generation, so the result comes from the folder
        // and can serve as the measure for a kept one.
        Request request;
        request.settings = settings;
        return BodyOf(ServeListing(path.empty() ? directory : path, request));
    }
    int lookups = 0;
};

TEST_F(KeptListingTest, SecondListingIsKeptAndIdentical) {
    MakeFile(directory + "/a.txt", 10);
    MakeFile(directory + "/b.html", 0, "<TITLE>Bee</TITLE>");
    MakeDir(directory + "/sub");
    // The second settings read titles from the HTML file and show icons. Their first listing must
    // not be answered from the table kept for the first settings, which the check for more than
    // zero lookups proves.
    for (const DirListProps& settings : {Settings(), Settings(true, true, true, true)}) {
        int first = 0;
        int second = 0;
        const std::string before = List(settings, &first);
        const std::string again = List(settings, &second);
        EXPECT_GT(first, 0);
        EXPECT_EQ(second, 0) << "reading the folder and its titles must not count as a change";
        EXPECT_EQ(again, before);
        EXPECT_EQ(again, Fresh(settings));
    }
}

TEST_F(KeptListingTest, ChangeOfTheFolderIsShownAtOnce) {
    const std::string other = home.home + "/htdocs/other";
    MakeDir(other);
    const struct {
        const char* what;
        std::function<void(const std::string& dir)> change;
    } cases[] = {
        {"file added", [](const std::string& dir) { MakeFile(dir + "/new.txt", 5); }},
        {"file removed", [](const std::string& dir) { ::unlink((dir + "/a.txt").c_str()); }},
        {"file grown",
         [](const std::string& dir) {
             // Appends without setting the date back, so the size and the modification time both
             // change in the row.
             platform::UniqueFd fd(::open((dir + "/a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
             const std::string more(5000, 'x');
             ASSERT_EQ(::write(fd.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
         }},
        {"file truncated", [](const std::string& dir) { ASSERT_EQ(::truncate((dir + "/big.txt").c_str(), 0), 0); }},
        {"date changed",
         [](const std::string& dir) {
             // Moves the date on by 40 days and leaves the size alone, so a change of the metadata
             // has to be noticed without one of the data.
             const timespec times[2] = {{kFileTime, 0}, {kFileTime + 86400 * 40, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/a.txt").c_str(), times, 0), 0);
         }},
        {"file renamed",
         [](const std::string& dir) { ASSERT_EQ(::rename((dir + "/a.txt").c_str(), (dir + "/z.txt").c_str()), 0); }},
        {"moved in from elsewhere",
         [&other](const std::string& dir) {
             // The file is made in the other folder and then moved, so this folder sees an entry
             // arrive without a file being created or written in it.
             MakeFile(other + "/moved.txt", 1);
             ASSERT_EQ(::rename((other + "/moved.txt").c_str(), (dir + "/moved.txt").c_str()), 0);
         }},
        {"title rewritten", [](const std::string& dir) { MakeFile(dir + "/b.html", 0, "<TITLE>Wasp</TITLE>"); }},
        {"folder made", [](const std::string& dir) { MakeDir(dir + "/made"); }},
    };
    const DirListProps settings = Settings(false, false, true, true);
    for (const auto& one : cases) {
        SCOPED_TRACE(one.what);
        // The position in the table names the folder, so the cases work in "0", "1" and so on, and
        // none meets the files or the kept table of another. The loop must go by reference, or the
        // subtraction would not give the position.
        const std::string dir = directory + "/" + std::to_string(&one - cases);
        MakeDir(dir);
        MakeFile(dir + "/a.txt", 10);
        MakeFile(dir + "/big.txt", 3000);
        MakeFile(dir + "/b.html", 0, "<TITLE>Bee</TITLE>");
        const std::string before = List(settings, nullptr, dir);
        // Lists a second time before the change, so that a kept table is in place that could go
        // stale.
        ASSERT_EQ(List(settings, nullptr, dir), before);
        one.change(dir);
        const std::string after = List(settings, nullptr, dir);
        // The page must differ from the old one and also equal a fresh one: the first check shows
        // that the change was noticed, the second that the new page is right. The rewritten title
        // needs this, since MakeFile resets the date and the size stays below 1K, which leaves
        // just the description to differ.
        EXPECT_NE(after, before);
        EXPECT_EQ(after, Fresh(settings, dir));
    }
}

TEST_F(KeptListingTest, FolderReplacedAtItsPathIsReadAfresh) {
    MakeFile(directory + "/old.txt", 1);
    const DirListProps settings = Settings();
    const std::string before = List(settings);
    // The watched folder lives on under its new name, with its table still true for it. A cache
    // going by the path alone would now serve that table for the new folder.
    ASSERT_EQ(::rename(directory.c_str(), (directory + ".was").c_str()), 0);
    MakeDir(directory);
    MakeFile(directory + "/new.txt", 1);
    const std::string after = List(settings);
    EXPECT_EQ(after.find("old.txt"), std::string::npos) << after;
    EXPECT_NE(after.find("new.txt"), std::string::npos) << after;
}

TEST_F(KeptListingTest, OptionsOrLayoutChangedAreNotServedFromTheOldTable) {
    MakeFile(directory + "/a.txt", 1);
    const std::string plain = List(Settings());
    // Other settings: another table.
    EXPECT_EQ(List(Settings(false, false, true, false)), Fresh(Settings(false, false, true, false)));
    // The display options changed and their generation moved.
    fakeOptions["*.txt"].visible = 0;
    // The options are not in the folder, so its watch tells nothing about this change, and the
    // generation is what makes the old table unfit. It is not set back after the test.
    ++fakeGeneration;
    const std::string hidden = List(Settings());
    EXPECT_EQ(hidden.find("a.txt"), std::string::npos) << hidden;
    EXPECT_EQ(hidden, Fresh(Settings()));
}

TEST_F(KeptListingTest, WhatTheFolderWatchCannotSeeIsReadEveryTime) {
    const std::string other = home.home + "/htdocs/other";
    MakeDir(other);
    MakeFile(other + "/target.txt", 1);
    MakeFile(other + "/shared.txt", 1);
    // A watch on a folder reports changes made through the names in it. Writing to the target of a
    // link, or through the other name of a shared file, passes it by, so a listing with such
    // entries must not be kept.
    ASSERT_EQ(::symlink((other + "/target.txt").c_str(), (directory + "/link.txt").c_str()), 0);
    ASSERT_EQ(::link((other + "/shared.txt").c_str(), (directory + "/shared.txt").c_str()), 0);
    const DirListProps settings = Settings();
    const std::string before = List(settings);
    // Both grow through their names in the other folder.
    for (const char* name : {"/target.txt", "/shared.txt"}) {
        platform::UniqueFd fd(::open((other + name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        // Takes both files from 1 byte to 5001, which changes the size texts in the rows.
        const std::string more(5000, 'x');
        ASSERT_EQ(::write(fd.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
    }
    const std::string after = List(settings);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, Fresh(settings));
}

TEST_F(KeptListingTest, EntryLeftOutWithAnEventIsReportedEveryTime) {
    MakeFile(directory + "/b.dat", 0);
    // Without the default "b.dat" has no option that fits, so its lookup fails and reports an
    // event. Serving the second listing from a kept table would drop the second report, hence the
    // count of two.
    fakeOptions.erase("<Default File>");
    List(Settings());
    List(Settings());
    const std::vector<std::uint32_t> events = home.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), MSG_LISTING_SETTINGS_FAILED), 2);
}

// The cache itself: a table made while the folder changed is not kept.
TEST(ListingCacheTest, TableOfAFolderChangedWhileReadIsNotKept) {
    ListingHome home;
    const std::string dir = home.home + "/htdocs/d";
    MakeDir(dir);
    platform::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    ListingCache cache;
    const auto table = std::make_shared<const std::string>("table");

    // The ticket is taken before the folder is read. Keep can then tell whether something changed
    // between the two, since a table made in that time may hold either state.
    ListingCache::Ticket ticket = cache.Watch(folder.get());
    if (!ticket.valid) GTEST_SKIP() << "changes of " << dir << " cannot be watched here";
    // Plays a change that comes while the table is being made, so the ticket no longer holds and
    // Keep has to drop the table without an error.
    MakeFile(dir + "/during.txt", 1);
    cache.Keep(ticket, "v", 7, table);
    EXPECT_EQ(cache.Find(dir, "v", 7), nullptr);

    // A new ticket covers the time from here on, and with no change in between the same table is
    // accepted.
    ticket = cache.Watch(folder.get());
    cache.Keep(ticket, "v", 7, table);
    ASSERT_NE(cache.Find(dir, "v", 7), nullptr);
    EXPECT_EQ(*cache.Find(dir, "v", 7), "table");
    // A table is found again only with the same folder, the same second key and the same
    // generation; the calls here change one of the three at a time.
    EXPECT_EQ(cache.Find(dir, "w", 7), nullptr);
    EXPECT_EQ(cache.Find(dir, "v", 8), nullptr);
    EXPECT_EQ(cache.Find(dir + "/during.txt", "v", 7), nullptr);
    ::unlink((dir + "/during.txt").c_str());
    // Removing the file is a change of the folder, so the table that was found a moment ago is
    // gone, without a new call to Watch.
    EXPECT_EQ(cache.Find(dir, "v", 7), nullptr);
}

TEST(ListingCacheTest, OldestFolderMakesRoomForANewOne) {
    ListingHome home;
    ListingCache cache;
    const auto table = std::make_shared<const std::string>("table");
    std::vector<std::string> dirs;
    // Goes one past the limit: with kMaxFolders tables kept, the last Keep has to push one out,
    // and it must be the one for the first folder.
    for (std::size_t i = 0; i <= ListingCache::kMaxFolders; ++i) {
        dirs.push_back(home.home + "/htdocs/d" + std::to_string(i));
        MakeDir(dirs.back());
        // The descriptor closes at the end of the round, so the watch and the kept table must not
        // depend on it staying open.
        platform::UniqueFd folder(::open(dirs.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const ListingCache::Ticket ticket = cache.Watch(folder.get());
        if (!ticket.valid) GTEST_SKIP() << "changes of " << dirs.back() << " cannot be watched here";
        cache.Keep(ticket, "v", 1, table);
    }
    EXPECT_EQ(cache.Find(dirs.front(), "v", 1), nullptr);
    // The others are still found, which shows that room was made for one folder and the cache was
    // not emptied.
    for (std::size_t i = 1; i < dirs.size(); ++i) EXPECT_NE(cache.Find(dirs[i], "v", 1), nullptr) << dirs[i];
}

}  // namespace
}  // namespace sorvane
