// The image-map handler on real map files and a loopback connection: refusals, redirects,
// re-dispatch of local URLs and its limit.
#include "messages/MessageIds.h"
#include "server/ext/ImageMapHandler.h"

#include "server/conn/ConnectionIo.h"
#include "server/conn/Responses.h"
#include "server/tests/ServeConnectionTestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using testsupport::ConnectLoopback;
using testsupport::Connection;
using testsupport::ReadUntilClosed;

// What the stand-in for URL mapping saw.
struct Redispatched {
    int calls = 0;
    std::string urlPath;
    std::string queryString;
    std::string method;
    const RequestHead* head = nullptr;   // the head the restart was given
};
Redispatched redispatched;

// Copies the request's texts at the moment of the restart, because afterwards the context holds
// the request as sent again. The 404 reaches the client, so a test can tell from the response that
// this function answered.
void RecordRedispatch(RequestContext& context, const Redispatch&) {
    ++redispatched.calls;
    redispatched.head = context.request;
    redispatched.urlPath = FieldText(context.request->urlPath);
    redispatched.queryString = FieldText(context.request->queryString);
    redispatched.method = FieldText(context.request->methodName);
    WriteShortResponse(context, ReplyKind::NotFound);
}

// A map that leads to itself: mapping finds the same map again.
std::string loopMapPath;
// Calls the handler again from inside its own re-dispatch, so each round nests in the one before.
// Nothing here ends that recursion: it stops when ServeImageMap makes no further restart.
// loopMapPath must be set before the click.
void MapAgain(RequestContext& context, const Redispatch& redispatch) {
    ++redispatched.calls;
    CopyField(context.mapping.physicalPath, loopMapPath);
    ServeImageMap(context, redispatch);
}

class ImageMapHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        redispatched = Redispatched{};
        // The observer holds this fixture by pointer, so TearDown must take it out before the
        // fixture is destroyed. The lock guards events should a report come from another thread.
        SetEventObserver([this](const ReportedEvent& event) {
            std::lock_guard lock(eventsMutex);
            events.push_back(event);
        });
    }
    void TearDown() override { SetEventObserver({}); }

    std::string WriteMap(const std::string& name, const std::string& text) {
        const std::string path = home.dir + "/" + name;
        // Binary mode keeps zero bytes and line ends as given. The unnamed stream is destroyed at
        // the end of the statement, so the text is in the file before the handler opens it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Serves one click on the map file `path` and returns what the client received.
    std::string Click(const std::string& path, const std::string& query, Redispatch::Entry again = &RecordRedispatch,
                      const std::string& method = "GET") {
        Connection connection = ConnectLoopback();
        auto context = std::make_unique<RequestContext>();
        BeginConnectionIo(context->connection, connection.server.get(), -1, 5000);
        context->treeId = 1;
        context->elapsedMs = TickCount();
        CopyField(context->request->methodName, method);
        context->headOnly = method == "HEAD";
        CopyField(context->request->protocol, "HTTP/1.0");
        CopyField(context->request->requestLine, method + " /maps/nav.map" + query + " HTTP/1.0");
        CopyField(context->request->urlPath, "/maps/nav.map");
        CopyField(context->request->queryString, query);
        CopyField(context->mapping.physicalPath, path);
        context->treeData = std::make_unique<TreeDataProps>();
        *context->treeData = TreeDataProps{};
        // Both entries are the stand-in: a map's local URL restarts from mapping only.
        ServeImageMap(*context, Redispatch(again, again));
        // Taken while the context still exists. The head of the restart may be gone by now, so its
        // address is only compared, never followed; without a re-dispatch it is null and the flag
        // is false.
        afterClick.restartOnItsOwnHead = redispatched.head != nullptr && redispatched.head != &context->parsedHead;
        afterClick.requestIsTheParsedHead = context->request == &context->parsedHead;
        afterClick.urlPath = FieldText(context->request->urlPath);
        afterClick.queryString = FieldText(context->request->queryString);
        // The server end is let go before the read, since the client collects bytes until the
        // connection closes and would otherwise keep waiting.
        connection.server.reset();
        return ReadUntilClosed(connection.client.get());
    }

    bool Reported(std::uint32_t id, const std::string& insert = "") {
        std::lock_guard lock(eventsMutex);
        return std::any_of(events.begin(), events.end(), [&](const ReportedEvent& event) {
            return event.messageId == id &&
                   (insert.empty() || (!event.strings.empty() && event.strings[0] == insert));
        });
    }

    // The request of the context once the click was answered.
    struct {
        bool restartOnItsOwnHead = false;
        bool requestIsTheParsedHead = false;
        std::string urlPath;
        std::string queryString;
    } afterClick;

    testsupport::TestHome home;
    std::mutex eventsMutex;
    std::vector<ReportedEvent> events;
};

// The regions lie apart, so a click meets one at most: 50,50 the rect, 200,205 the circle (5 from
// its centre, radius 10), 350,320 the triangle. 999,999 misses them all and leaves the default.
const char* const kNavMap =
    "# navigation bar\n"
    "default /none.htm\n"
    "rect /a.htm 0,0 100,100\n"
    "circle ftp://files/ 200,200 200,210\n"
    "poly help.htm 300,300 400,300 400,400\n";

TEST_F(ImageMapHandlerTest, LocalUrlIsServedAgainWithoutQuery) {
    const std::string response = Click(WriteMap("nav.map", kNavMap), "?50,50", &RecordRedispatch, "POST");
    EXPECT_EQ(redispatched.calls, 1);
    EXPECT_EQ(redispatched.urlPath, "/a.htm");
    EXPECT_EQ(redispatched.queryString, "");
    EXPECT_EQ(redispatched.method, "POST");
    EXPECT_EQ(response.rfind("HTTP/1.0 404", 0), 0u) << response;
}

TEST_F(ImageMapHandlerTest, LocalUrlIsServedOnAHeadOfItsOwnAndTheRequestStaysAsSent) {
    Click(WriteMap("nav.map", kNavMap), "?50,50");
    ASSERT_EQ(redispatched.calls, 1);
    EXPECT_EQ(redispatched.urlPath, "/a.htm");
    EXPECT_TRUE(afterClick.restartOnItsOwnHead);
    EXPECT_TRUE(afterClick.requestIsTheParsedHead);
    EXPECT_EQ(afterClick.urlPath, "/maps/nav.map");
    EXPECT_EQ(afterClick.queryString, "?50,50");
}

// In the path both %20 and + become a blank, but the + in ?q=a+b stays as written. A semicolon
// opens the query just as a question mark does and is kept with it.
TEST_F(ImageMapHandlerTest, LocalUrlKeepsItsOwnQueryAndIsDecoded) {
    const std::string map = WriteMap("q.map", "rect /cgi-bin/find?q=a+b 0,0 10,10\nrect /a%20b+c.htm;x 10,0 20,10\n");
    Click(map, "?5,5");
    EXPECT_EQ(redispatched.urlPath, "/cgi-bin/find");
    EXPECT_EQ(redispatched.queryString, "?q=a+b");
    Click(map, "?15,5");
    EXPECT_EQ(redispatched.urlPath, "/a b c.htm");
    EXPECT_EQ(redispatched.queryString, ";x");
}

TEST_F(ImageMapHandlerTest, LongLineIsReadInPieces) {
    // The coordinates start after the 4095th character: they are read as a line of their
    // own, which has no known keyword, so the rect has no points and the default answers.
    std::string line = "rect /long";
    // The line so far has 10 characters, so 4085 blanks fill it to 4095 and the first coordinate
    // is character 4096. The click at 5,5 would hit the rect if its points were read with it.
    line.append(4095 - line.size(), ' ');
    Click(WriteMap("long.map", line + "0,0 10,10\ndefault /d.htm\n"), "?5,5");
    EXPECT_EQ(redispatched.urlPath, "/d.htm");
}

TEST_F(ImageMapHandlerTest, FileIsCutAsItsLinesAre) {
    std::string large;   // far beyond one read of the file, the hit on its last line
    // Each line has 35 bytes, so the misses come to 70000 bytes before the line that holds the
    // click.
    for (int i = 0; i < 2000; ++i) large += "rect /miss.htm 1000,1000 1010,1010\n";
    large += "rect /far.htm 0,0 10,10\n";
    // The first map is given its length, 38 bytes, because a string made from the bare literal
    // would end at the zero byte.
    const struct {
        const char* what;
        std::string map;
        const char* served;
    } cases[] = {
        // The rect's points are after the zero byte: they are not read.
        {"a zero byte ends its line", std::string("rect /a.htm\0 0,0 10,10\ndefault /d.htm\n", 38), "/d.htm"},
        {"the last line without LF", "rect /miss.htm 50,50 60,60\ndefault /d.htm", "/d.htm"},
        {"the last of many lines", large, "/far.htm"},
    };
    for (const auto& one : cases) {
        // Two cases expect the same URL, so without the reset a case that re-dispatched nothing
        // could pass on the result of the one before.
        redispatched = {};
        Click(WriteMap("cut.map", one.map), "?5,5");
        EXPECT_EQ(redispatched.urlPath, one.served) << one.what;
    }
}

TEST_F(ImageMapHandlerTest, DefaultWhenNoRegionHolds) {
    Click(WriteMap("nav.map", kNavMap), "?999,999");
    EXPECT_EQ(redispatched.urlPath, "/none.htm");
}

TEST_F(ImageMapHandlerTest, OtherUrlsAreRedirectedUnchanged) {
    struct Case {
        const char* query;
        const char* location;
    };
    for (const Case& c : {Case{"?200,205", "ftp://files/"}, Case{";350,320", "help.htm"}}) {
        SCOPED_TRACE(c.query);
        const std::string response = Click(WriteMap("nav.map", kNavMap), c.query);
        EXPECT_EQ(response.rfind("HTTP/1.0 302", 0), 0u) << response;
        // The relative help.htm has no leading slash and is sent to the client as the map spells
        // it, not served locally. The two header lines must follow each other, each ended by a
        // bare LF.
        EXPECT_NE(response.find(std::string("\nLocation: ") + c.location + "\nURI: " + c.location + "\n"),
                  std::string::npos)
            << response;
    }
    EXPECT_EQ(redispatched.calls, 0);
}

// The map has a default, so a 400 here shows that an unreadable point is refused and not taken for
// a click that missed every region.
TEST_F(ImageMapHandlerTest, BadClickPointIsABadRequest) {
    const std::string map = WriteMap("nav.map", kNavMap);
    for (const char* query : {"?12", "", "?x,y", "?99999999999,1"}) {
        SCOPED_TRACE(query);
        const std::string response = Click(map, query);
        EXPECT_EQ(response.rfind("HTTP/1.0 400", 0), 0u) << response;
    }
    EXPECT_EQ(redispatched.calls, 0);
}

TEST_F(ImageMapHandlerTest, MissingMapIsAServerError) {
    const std::string response = Click(home.dir + "/missing.map", "?1,1");
    EXPECT_EQ(response.rfind("HTTP/1.0 500", 0), 0u) << response;
    EXPECT_TRUE(Reported(MSG_IMAGEMAP_OPEN_FAILED, "No such file or directory"));
}

// POSIX lets a folder be opened for reading, so a successful open alone does not prove that there
// is a map. The folder must end in the same event as a missing file.
TEST_F(ImageMapHandlerTest, FolderIsNoMap) {
    ASSERT_EQ(::mkdir((home.dir + "/folder.map").c_str(), 0755), 0);
    const std::string response = Click(home.dir + "/folder.map", "?1,1");
    EXPECT_EQ(response.rfind("HTTP/1.0 500", 0), 0u) << response;
    EXPECT_TRUE(Reported(MSG_IMAGEMAP_OPEN_FAILED));
}

TEST_F(ImageMapHandlerTest, PointWithoutYIsAServerError) {
    const std::string map = WriteMap("bad.map", "rect /a.htm 0,0 10\n");
    const std::string response = Click(map, "?1,1");
    EXPECT_EQ(response.rfind("HTTP/1.0 500", 0), 0u) << response;
    EXPECT_TRUE(Reported(MSG_IMAGEMAP_BAD_POINT, map));
}

TEST_F(ImageMapHandlerTest, NoRegionAndNoDefaultSendsNothing) {
    const std::string response = Click(WriteMap("small.map", "rect /a.htm 0,0 10,10\n"), "?50,50");
    EXPECT_EQ(response, "");
    EXPECT_EQ(redispatched.calls, 0);
}

TEST_F(ImageMapHandlerTest, MapLeadingToItselfEndsWithServerError) {
    // The map has only a default, so the click leads back to it, and the URL's own ?1,1 gives each
    // round a valid point. With an empty query the second round would end in a 400 before the
    // limit is reached.
    loopMapPath = WriteMap("loop.map", "default /maps/loop.map?1,1\n");
    const std::string response = Click(loopMapPath, "?1,1", &MapAgain);
    EXPECT_EQ(redispatched.calls, kMaxMapRedispatch);
    EXPECT_EQ(response.rfind("HTTP/1.0 500", 0), 0u) << response;
    // The limit is per request: the next one may re-dispatch again.
    redispatched = Redispatched{};
    Click(WriteMap("nav.map", kNavMap), "?50,50");
    EXPECT_EQ(redispatched.calls, 1);
}

}  // namespace
}  // namespace sorvane
