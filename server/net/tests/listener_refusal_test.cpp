// The refusal texts and their writer for workers, and the drain of a connection's input.
#include "messages/MessageIds.h"
#include "server/net/ListenerRefusal.h"

#include "server/conn/ConnectionTask.h"
#include "server/state/ServerState.h"
#include "server/tests/ListenerFixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <string>

namespace sorvane {
namespace {

using namespace sorvane::testing;

// Checks the refusal text, its writer and the input drain directly on socket pairs, with no
// listener running. The fixture puts the host name and the network time-out into the global server
// state before each test. The text cases inspect the formatted string alone, while the writer
// cases send from the server end and compare what arrives, or fill the send buffer first so that
// the writer cannot proceed. The drain cases look at what is left to read on the server end
// afterwards.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server.reset(fds[0]);
        client.reset(fds[1]);
    }
    // Takes only what has already arrived and never waits, so call it after the writer has
    // returned.
    std::string ReadAll() {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    platform::UniqueFd server, client;
};

class RefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoadMessagesForTests();
        TheServerState().hostName = "refusal-test-host";
        TheServerState().networkTimeOut.store(1);
    }
    // The state outlives the test, so the time-out is put back even after a test that raised it to
    // 600.
    void TearDown() override { TheServerState().networkTimeOut.store(60); }
};

struct TextCase {
    const char* name;
    std::uint32_t messageId;
    bool namesServerHost;
};

class RefusalTextTest : public RefusalTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RefusalTextTest, TextCarriesTheHostNamesItIsMadeFor) {
    std::string text = FormatRefusalText(GetParam().messageId, "tree.example.test");
    EXPECT_EQ(text.rfind("HTTP/1.0 503 ", 0), 0u) << text;
    EXPECT_NE(text.find("refusal-test-host"), std::string::npos) << text;
    // Checked both ways: the tree's host must appear for MSG_REFUSE_FULL and must be absent from
    // the other two.
    EXPECT_EQ(text.find("tree.example.test") != std::string::npos, GetParam().namesServerHost);
    EXPECT_NE(text.find(" GMT"), std::string::npos) << text;   // the RFC 1123 date
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusalTextTest,
                         ::testing::Values(TextCase{"Paused", MSG_REFUSE_PAUSED, false},
                                           TextCase{"CannotServe", MSG_REFUSE_FAILED, false},
                                           TextCase{"TreeFull", MSG_REFUSE_FULL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RefusalTest, WriterSendsTheWholeTextAndDrainsWhatTheClientSent) {
    Pair pair;
    const char request[] = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
    ASSERT_GT(::send(pair.client.get(), request, sizeof request - 1, 0), 0);
    EXPECT_EQ(WriteRefusalText(pair.server.get(), MSG_REFUSE_FAILED, "h"), 0);
    // Equal but for the date, which may have moved on by a second.
    auto withoutDate = [](std::string text) {
        auto date = text.find("Date: ");
        // Cuts up to the line feed but keeps it; both texts are cut alike, so the rest still
        // compares exactly.
        if (date != std::string::npos) text.erase(date, text.find('\n', date) - date);
        return text;
    };
    std::string got = pair.ReadAll();
    EXPECT_EQ(withoutDate(got), withoutDate(FormatRefusalText(MSG_REFUSE_FAILED, "h")));
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.0 503");
    char left;
    // With the client still open, -1 means nothing is waiting; a leftover byte would give 1.
    EXPECT_EQ(::recv(pair.server.get(), &left, 1, MSG_DONTWAIT), -1);   // input drained
}

TEST_F(RefusalTest, WriterGivesUpAfterTheTimeOutWhenTheClientNeverReads) {
    Pair pair;
    int small = 1024;
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string junk(4096, 'x');
    // Fills the buffer until a send would block, whatever size the kernel really gave it. Nobody
    // reads the client end, so no room appears later.
    while (::send(pair.server.get(), junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(WriteRefusalText(pair.server.get(), MSG_REFUSE_FAILED, "h"), -1);
}

TEST_F(RefusalTest, WriterStopsAtOnceWhenTheConnectionIsCut) {
    Pair pair;
    int small = 1024;
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string junk(4096, 'x');
    while (::send(pair.server.get(), junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
    }
    // With so long a time-out, a quick return can come only from the abort descriptor, which is
    // signalled before the writer starts.
    TheServerState().networkTimeOut.store(600);
    auto abort = AbortSignal::Create();
    abort->Signal();
    EXPECT_EQ(WriteRefusalText(pair.server.get(), MSG_REFUSE_FAILED, "h", abort->fd()), -1);
}

TEST_F(RefusalTest, DrainEndsWhenNothingIsThereOrThePeerHasClosed) {
    Pair quiet;
    // Returning at all is the check here, as the client end stays open and sends nothing.
    DrainInput(quiet.server.get());   // returns although the client stays silent
    Pair closing;
    std::string lots(20000, 'y');
    ASSERT_GT(::send(closing.client.get(), lots.data(), lots.size(), 0), 0);
    closing.client.reset();
    DrainInput(closing.server.get());
    char left;
    // Bytes sent before the close stay readable, so 0 shows that the drain took them all; 1 would
    // mean some remained.
    EXPECT_EQ(::recv(closing.server.get(), &left, 1, MSG_DONTWAIT), 0);   // only the end left
}

}  // namespace
}  // namespace sorvane
