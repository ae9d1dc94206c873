// Connection I/O over a socket pair: the line reader and its read-ahead, the body reader,
// writes and the response buffer, time-outs and the abort signal.
#include "server/ConnectionIo.h"

#include "server/ConnectionTask.h"
#include "server/tests/ServeConnectionTestSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace sorvane {
namespace {

using namespace testsupport;

// A context on one end of a socket pair; the test plays the client on the other.
class ConnectionIoTest : public ::testing::Test {
protected:
    // Each test starts with a 5000 ms time-out. Those that need another call BeginConnectionIo
    // again before any bytes are read.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server.reset(fds[0]);
        client.reset(fds[1]);
        abort = AbortSignal::Create();
        ASSERT_TRUE(abort);
        BeginConnectionIo(*context, server.get(), abort->fd(), 5000);
        const char* root = std::getenv("PELORIN_TEST_ROOT");
        folder = std::string(root && *root ? root : "/tmp") + "/srvhttp-io-XXXXXX";
        // mkdtemp replaces the X characters in place, so folder holds the real name afterwards.
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    }

    // An empty string stands for every result of 0 or less; lastLength keeps the number that tells
    // them apart. The maximum must not exceed the local buffer.
    std::string Line(std::size_t maximum = 4096) {
        char buffer[8192];
        const int length = ReadLine(*context, buffer, maximum);
        lastLength = length;
        return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
    }

    void Send(std::string_view text) { SendText(client.get(), text); }
    // Closes only the sending direction: the server reads what is still queued and then sees the
    // end, while the client can still receive.
    void EndClient() { ::shutdown(client.get(), SHUT_WR); }

    std::unique_ptr<RequestContext> context = std::make_unique<RequestContext>();
    platform::UniqueFd server;
    platform::UniqueFd client;
    std::shared_ptr<AbortSignal> abort;
    std::string folder;
    int lastLength = 0;
};

// All three lines may arrive in one receive, so what follows the first must be kept for the later
// calls. Line ends stay part of the line, as \r\n or \n.
TEST_F(ConnectionIoTest, LinesComeOutOneAtATimeThroughTheReadAhead) {
    Send("first\r\nsecond\nthird");
    EndClient();
    EXPECT_EQ(Line(), "first\r\n");
    EXPECT_EQ(Line(), "second\n");
    EXPECT_EQ(Line(), "third");      // the peer closed: the last bytes are the last line
    EXPECT_EQ(Line(), "");
    EXPECT_EQ(lastLength, 0);
}

// The pieces split a word and also the \r\n pair, and the last one carries the following line too.
// The pauses make separate receives likely, but the expected lines do not depend on them.
TEST_F(ConnectionIoTest, LineArrivingInPiecesIsJoined) {
    std::thread writer([&] {
        for (const char* piece : {"GE", "T / HT", "TP/1.0\r", "\nnext\n"}) {
            Send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(Line(), "GET / HTTP/1.0\r\n");
    EXPECT_EQ(Line(), "next\n");
    writer.join();
}

// 100 bytes without a line end exceed the maximum of 50: the result is -2, distinct from the 0 of
// a closed or quiet peer, and no part of the line is handed out.
TEST_F(ConnectionIoTest, LineLongerThanTheMaximumIsNotCutIntoLines) {
    Send(std::string(100, 'x') + "\nafter\n");
    EXPECT_EQ(Line(50), "");
    EXPECT_EQ(lastLength, -2);
}

// Unlike the bytes before an orderly close, an unfinished line is dropped on a time-out. The
// result is 0 in both cases, so context->socket being -1 is what marks the connection as given up.
TEST_F(ConnectionIoTest, QuietClientTimesOutAndTheSocketIsGivenUp) {
    BeginConnectionIo(*context, server.get(), abort->fd(), 100);
    Send("no line end");
    EXPECT_EQ(Line(), "");
    EXPECT_EQ(lastLength, 0);
    EXPECT_EQ(context->socket, -1);
}

TEST_F(ConnectionIoTest, AbortCutsAWaitingRead) {
    // A minute is far beyond the 50 ms of the cutter, so only the signal can explain an early
    // return.
    BeginConnectionIo(*context, server.get(), abort->fd(), 60000);
    std::thread cutter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abort->Signal();
    });
    char buffer[16];
    const IoResult result = ReceiveSome(*context, buffer, sizeof buffer);
    cutter.join();
    EXPECT_EQ(result.status, IoStatus::Aborted);
    EXPECT_TRUE(context->io.aborted);
    // Nothing more is done on a cut connection.
    Send("late");
    // Readable data does not undo the abort: the state sticks for reads and writes alike.
    EXPECT_EQ(ReceiveSome(*context, buffer, sizeof buffer).status, IoStatus::Aborted);
    EXPECT_EQ(WriteBytes(*context, "x", 1), -1);
}

TEST_F(ConnectionIoTest, BodyTakesTheReadAheadFirst) {
    Send("POST /x HTTP/1.0\nhello ");
    EXPECT_EQ(Line(), "POST /x HTTP/1.0\n");   // leaves "hello " in the read-ahead
    const std::string rest(70000, 'w');
    // 70000 bytes may not fit in the socket's buffers, so the sender needs its own thread while
    // the body is read here.
    std::thread writer([&] { Send(rest); });
    const std::string path = folder + "/body.tmp";
    std::int32_t length = static_cast<std::int32_t>(6 + rest.size());
    // The length is passed by reference and comes back as the number stored: 6 bytes from the
    // read-ahead plus 70000 from the socket, 70006 in all.
    EXPECT_EQ(ReadBodyToFile(*context, path.c_str(), length), 6 + static_cast<std::int32_t>(rest.size()));
    writer.join();
    EXPECT_EQ(length, 6 + static_cast<std::int32_t>(rest.size()));
    EXPECT_EQ(ReadFile(path), "hello " + rest);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The peer ends after 3 of 10 announced bytes. That is no failure: the result and the length both
// become 3, so a caller must compare with the length it announced.
TEST_F(ConnectionIoTest, ShortBodyKeepsWhatCame) {
    Send("abc");
    EndClient();
    const std::string path = folder + "/short.tmp";
    std::int32_t length = 10;
    EXPECT_EQ(ReadBodyToFile(*context, path.c_str(), length), 3);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(ReadFile(path), "abc");
}

// The held text has 24 bytes. Writing over it without truncation would leave "abcolder and longer
// body".
TEST_F(ConnectionIoTest, BodyReplacesWhatTheFileHeld) {
    const std::string path = folder + "/held.tmp";
    {
        platform::UniqueFd old(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(old);
        ASSERT_EQ(::write(old.get(), "an older and longer body", 24), 24);
    }
    Send("abc");
    std::int32_t length = 3;
    EXPECT_EQ(ReadBodyToFile(*context, path.c_str(), length), 3);
    EXPECT_EQ(ReadFile(path), "abc");
}

// A quiet client gives the same kind of result as one that closed: 4 of 10 bytes are kept, and -1
// is not returned.
TEST_F(ConnectionIoTest, BodyTimeOutKeepsWhatCame) {
    BeginConnectionIo(*context, server.get(), abort->fd(), 100);
    Send("abcd");
    const std::string path = folder + "/slow.tmp";
    std::int32_t length = 10;
    EXPECT_EQ(ReadBodyToFile(*context, path.c_str(), length), 4);
    EXPECT_EQ(ReadFile(path), "abcd");
}

TEST_F(ConnectionIoTest, BodyThatTricklesIsCutAtItsDeadline) {
    // A byte every 40 ms never lets one wait of 300 ms run out; the body's own deadline
    // (300 ms for less than a MiB) ends it long before the 100 bytes are in.
    BeginConnectionIo(*context, server.get(), abort->fd(), 300);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int i = 0; i < 100 && !stop.load(); ++i) {
            Send("t");
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const std::string path = folder + "/trickle.tmp";
    std::int32_t length = 100;
    const std::int32_t stored = ReadBodyToFile(*context, path.c_str(), length);
    // Lets the client stop early; all 100 bytes would take about 4 seconds.
    stop = true;
    trickle.join();
    // About eight bytes fit into 300 ms at this pace, but scheduling shifts the number, so only
    // the bounds are tested.
    EXPECT_GE(stored, 1);
    EXPECT_LT(stored, 100);
    EXPECT_EQ(length, stored);
    EXPECT_EQ(ReadFile(path), std::string(static_cast<std::size_t>(stored), 't'));
}

// With a length of 0 the path stays absent, so a caller cannot count on a file being there after a
// result of 0.
TEST_F(ConnectionIoTest, BodyOfNothingMakesNoFile) {
    const std::string path = folder + "/none.tmp";
    std::int32_t length = 0;
    EXPECT_EQ(ReadBodyToFile(*context, path.c_str(), length), 0);
    struct stat info {};
    EXPECT_NE(::stat(path.c_str(), &info), 0);
}

// -1 is kept for failures such as this one, with the errno value left in io.ioError; 0 means an
// empty body.
TEST_F(ConnectionIoTest, BodyFileThatCannotBeMadeFails) {
    Send("abc");
    std::int32_t length = 3;
    EXPECT_EQ(ReadBodyToFile(*context, (folder + "/no/such/folder/x").c_str(), length), -1);
    EXPECT_EQ(context->io.ioError, ENOENT);
}

TEST_F(ConnectionIoTest, LargeWriteArrivesWholeAndCounts) {
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string received;
    // The client must read while the write is under way, or 200000 bytes could fill the socket's
    // buffers and stall it.
    std::thread reader([&] { received = ReadUntilClosed(client.get()); });
    EXPECT_EQ(WriteBytes(*context, data.data(), data.size()), 1);
    EXPECT_EQ(context->bytesSent, data.size());
    // Closing the server's end is what lets the reader finish; received may be looked at only
    // after the join.
    server.reset();
    reader.join();
    EXPECT_EQ(received, data);
}

TEST_F(ConnectionIoTest, WriteToAClientThatNeverReadsTimesOut) {
    BeginConnectionIo(*context, server.get(), abort->fd(), 100);
    // 16 MiB is far more than the socket's buffers take by default, so the write has to wait for
    // room and runs into the 100 ms limit.
    const std::string data(16 * 1024 * 1024, 'z');
    EXPECT_EQ(WriteBytes(*context, data.data(), data.size()), -1);
}

TEST_F(ConnectionIoTest, ResponseBufferKeepsOrderPastItsSize) {
    std::string expected;
    for (int i = 0; i < 700; ++i) {
        const std::string piece = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(AppendResponse(*context, piece), 0);
        expected += piece;
    }
    ASSERT_EQ(AppendResponseFormat(*context, "%s=%d\n", "total", 700), 0);
    expected += "total=700\n";
    EXPECT_GT(FlushResponse(*context), 0);
    EXPECT_EQ(FlushResponse(*context), 0);   // nothing left
    server.reset();
    EXPECT_EQ(ReadUntilClosed(client.get()), expected);
}

TEST_F(ConnectionIoTest, HeaderBytesDoNotCountAsSent) {
    ASSERT_EQ(AppendResponse(*context, "HTTP/1.0 200 Ok\r\n\r\n"), 0);
    // Must stand between head and body: 6019 bytes reach the client, but the 19 of the head are
    // left out of bytesSent.
    MarkHeadersComplete(*context);
    const std::string body(6000, 'b');   // more than the buffer: sent in two writes
    ASSERT_EQ(AppendResponse(*context, body), 0);
    ASSERT_GT(FlushResponse(*context), 0);
    EXPECT_EQ(context->bytesSent, body.size());
    server.reset();
    EXPECT_EQ(ReadUntilClosed(client.get()), "HTTP/1.0 200 Ok\r\n\r\n" + body);
}

// Works because the 8 bytes are still in the buffer; what an earlier flush has sent cannot be
// taken back.
TEST_F(ConnectionIoTest, DiscardedResponseIsNeverSent) {
    ASSERT_EQ(AppendResponse(*context, "not this"), 0);
    DiscardResponse(*context);
    ASSERT_EQ(AppendResponse(*context, "this"), 0);
    FlushResponse(*context);
    server.reset();
    EXPECT_EQ(ReadUntilClosed(client.get()), "this");
}

TEST_F(ConnectionIoTest, DrainReadsWhatIsThereAndStops) {
    Send(std::string(10000, 'd'));
    DrainConnection(*context);
    char probe;
    // The client is still open, so an emptied socket gives -1 with EAGAIN. A 0 would mean a closed
    // peer and a 1 a byte left behind.
    EXPECT_EQ(::recv(server.get(), &probe, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace sorvane
