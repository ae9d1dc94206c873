// Connection I/O over a socket pair: reads, the body reader and the read-ahead, writes and
// the response buffer, time-outs and the abort signal.
#include "server/conn/ConnectionIo.h"

#include "server/conn/ConnectionTask.h"
#include "server/conn/RequestContext.h"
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
    // A failed ASSERT here keeps gtest from running the test body, so the tests may rely on both
    // descriptors and the abort signal being there.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server.reset(fds[0]);
        client.reset(fds[1]);
        abort = AbortSignal::Create();
        ASSERT_TRUE(abort);
        // The context is given 5000 ms for a wait. Tests that need another limit call
        // BeginConnectionIo again on the same socket before any traffic.
        BeginConnectionIo(context->connection, server.get(), abort->fd(), 5000);
        ASSERT_TRUE(folderOwner) << "no test folder";
    }

    // Bytes that came after the request head, as the head reader leaves them.
    void ReadAhead(std::string_view bytes) {
        // Copies to the start of the buffer and sets the count, so a second call replaces the
        // first. Nothing checks the length: bytes must fit in readAhead.
        std::memcpy(context->connection.readAhead, bytes.data(), bytes.size());
        context->connection.readAheadCount = static_cast<std::int32_t>(bytes.size());
    }

    void Send(std::string_view text) { SendText(client.get(), text); }
    // Closes the sending half only. The server end still gets what was sent before it sees the end
    // of the stream, and the client can go on reading.
    void EndClient() { ::shutdown(client.get(), SHUT_WR); }

    std::unique_ptr<RequestContext> context = std::make_unique<RequestContext>();
    // The fixture owns both descriptors and hands the context a bare number. That is why
    // server.reset() is what ends the stream for a test that reads until closed.
    platform::UniqueFd server;
    platform::UniqueFd client;
    std::shared_ptr<AbortSignal> abort;
    platform::testsupport::TestFolder folderOwner{"srvhttp-io"};
    // Initialised from folderOwner, so it must stay declared after it: members are set up in
    // declaration order.
    const std::string& folder = folderOwner.path();
};

TEST_F(ConnectionIoTest, ReadTakesWhatHasArrived) {
    Send("GET / HT");
    char buffer[64];
    // Eight bytes are enough for a return although the buffer takes 64; the read does not wait to
    // fill it.
    const IoResult got = ReceiveSome(context->connection, buffer, sizeof buffer);
    EXPECT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(std::string(buffer, got.bytes), "GET / HT");
    EndClient();
    EXPECT_EQ(ReceiveSome(context->connection, buffer, sizeof buffer).status, IoStatus::Closed);
}

TEST_F(ConnectionIoTest, QuietClientTimesOutAndTheSocketIsGivenUp) {
    BeginConnectionIo(context->connection, server.get(), abort->fd(), 100);
    char buffer[64];
    const IoResult got = ReceiveSome(context->connection, buffer, sizeof buffer);
    EXPECT_EQ(got.status, IoStatus::TimedOut);
    EXPECT_EQ(got.bytes, 0u);
    // After a time-out the context no longer holds the socket number, so later calls cannot use
    // the connection by mistake.
    EXPECT_EQ(context->connection.socket, -1);
}

TEST_F(ConnectionIoTest, AbortCutsAWaitingRead) {
    // A limit of 60 s keeps a time-out from being taken for the abort, which comes after about 50
    // ms.
    BeginConnectionIo(context->connection, server.get(), abort->fd(), 60000);
    std::thread cutter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        abort->Signal();
    });
    char buffer[16];
    const IoResult result = ReceiveSome(context->connection, buffer, sizeof buffer);
    // Joined before the checks, since destroying a thread that is still joinable ends the process.
    cutter.join();
    EXPECT_EQ(result.status, IoStatus::Aborted);
    EXPECT_TRUE(context->connection.io.aborted);
    // Nothing more is done on a cut connection.
    Send("late");
    // Bytes are waiting now, yet the read still reports the earlier cut instead of returning them;
    // the write below does the same.
    EXPECT_EQ(ReceiveSome(context->connection, buffer, sizeof buffer).status, IoStatus::Aborted);
    EXPECT_EQ(WriteBytes(context->connection, "x", 1).status, IoStatus::Aborted);
}

TEST_F(ConnectionIoTest, BodyTakesTheReadAheadFirst) {
    ReadAhead("hello ");
    const std::string rest(70000, 'w');
    // Sent from a second thread because 70000 bytes may be more than the socket holds; a send on
    // this thread could block before the body reader starts.
    std::thread writer([&] { Send(rest); });
    const std::string path = folder + "/body.tmp";
    // The length covers the whole body, so the 6 bytes already read ahead count towards it: 6 +
    // 70000 = 70006.
    const IoResult body = ReadBodyToFile(context->connection, path.c_str(), 6 + rest.size());
    writer.join();
    EXPECT_EQ(body.status, IoStatus::Ok);
    EXPECT_EQ(body.bytes, 6 + rest.size());
    EXPECT_EQ(context->connection.readAheadCount, 0);
    EXPECT_EQ(ReadFile(path), "hello " + rest);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask leaves the permission bits: a request body may be read and written by its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConnectionIoTest, ShortBodyKeepsWhatCame) {
    Send("abc");
    EndClient();
    const std::string path = folder + "/short.tmp";
    // Ten bytes are asked for and three come before the end of the stream. The status tells of the
    // gap, while the count and the file agree on what did arrive.
    const IoResult body = ReadBodyToFile(context->connection, path.c_str(), 10);
    EXPECT_EQ(body.status, IoStatus::Closed);
    EXPECT_EQ(body.bytes, 3u);
    EXPECT_EQ(ReadFile(path), "abc");
}

TEST_F(ConnectionIoTest, BodyReplacesWhatTheFileHeld) {
    const std::string path = folder + "/held.tmp";
    {
        platform::UniqueFd old(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(old);
        ASSERT_EQ(::write(old.get(), "an older and longer body", 24), 24);
    }
    Send("abc");
    const IoResult body = ReadBodyToFile(context->connection, path.c_str(), 3);
    EXPECT_EQ(body.status, IoStatus::Ok);
    EXPECT_EQ(body.bytes, 3u);
    // Writing over the old text in place would leave "abcolder and longer body", so this also
    // shows that the old content is gone.
    EXPECT_EQ(ReadFile(path), "abc");
}

TEST_F(ConnectionIoTest, BodyTimeOutKeepsWhatCame) {
    BeginConnectionIo(context->connection, server.get(), abort->fd(), 100);
    Send("abcd");
    const std::string path = folder + "/slow.tmp";
    const IoResult body = ReadBodyToFile(context->connection, path.c_str(), 10);
    // The client end stays open, so the missing six bytes show up as a time-out and not as Closed.
    EXPECT_EQ(body.status, IoStatus::TimedOut);
    EXPECT_EQ(body.bytes, 4u);
    EXPECT_EQ(ReadFile(path), "abcd");
}

TEST_F(ConnectionIoTest, BodyThatTricklesIsCutAtItsDeadline) {
    // A byte every 40 ms never lets one wait of 300 ms run out; the body's own deadline
    // (300 ms for less than a MiB) ends it long before the 100 bytes are in.
    BeginConnectionIo(context->connection, server.get(), abort->fd(), 300);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // Without a working deadline the loop would feed the body for about 4 s (100 times 40 ms)
        // and the read would end Ok. The flag lets the test finish early.
        for (int i = 0; i < 100 && !stop.load(); ++i) {
            Send("t");
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const std::string path = folder + "/trickle.tmp";
    const IoResult body = ReadBodyToFile(context->connection, path.c_str(), 100);
    stop = true;
    trickle.join();
    EXPECT_EQ(body.status, IoStatus::TimedOut);
    EXPECT_GE(body.bytes, 1u);
    EXPECT_LT(body.bytes, 100u);
    // Just how many bytes get in depends on timing, so the file is checked against the reported
    // count and not against a fixed number.
    EXPECT_EQ(ReadFile(path), std::string(body.bytes, 't'));
}

TEST_F(ConnectionIoTest, BodyOfNothingMakesNoFile) {
    const std::string path = folder + "/none.tmp";
    // A length of 0 succeeds without creating the file, so a caller must not count on a file being
    // there after Ok.
    const IoResult body = ReadBodyToFile(context->connection, path.c_str(), 0);
    EXPECT_EQ(body.status, IoStatus::Ok);
    EXPECT_EQ(body.bytes, 0u);
    struct stat info {};
    EXPECT_NE(::stat(path.c_str(), &info), 0);
}

TEST_F(ConnectionIoTest, BodyFileThatCannotBeMadeFails) {
    Send("abc");
    EXPECT_EQ(ReadBodyToFile(context->connection, (folder + "/no/such/folder/x").c_str(), 3).status, IoStatus::Failed);
    // The status says only that it failed; the system's reason, here a missing folder, is kept in
    // ioError.
    EXPECT_EQ(context->connection.io.ioError, ENOENT);
}

TEST_F(ConnectionIoTest, LargeWriteArrivesWholeAndCounts) {
    std::string data(200000, '\0');
    // A repeating alphabet (index 27 holds 'b') lets a swapped or repeated stretch show up in the
    // comparison, which equal bytes would hide.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string received;
    // The reader has to run during the write: 200000 bytes may not fit in the socket, and the
    // write would then wait for room until it timed out.
    std::thread reader([&] { received = ReadUntilClosed(client.get()); });
    const IoResult written = WriteBytes(context->connection, data.data(), data.size());
    EXPECT_EQ(written.status, IoStatus::Ok);
    EXPECT_EQ(written.bytes, data.size());
    EXPECT_EQ(context->connection.bytesSent, data.size());
    // Must come before the join. The reader returns only when the stream ends, so joining first
    // would wait for ever.
    server.reset();
    reader.join();
    EXPECT_EQ(received, data);
}

TEST_F(ConnectionIoTest, WriteToAClientThatNeverReadsTimesOut) {
    BeginConnectionIo(context->connection, server.get(), abort->fd(), 100);
    // 16 MiB is far more than the socket pair buffers, so the write gets part of the way and then
    // stalls for its 100 ms.
    const std::string data(16 * 1024 * 1024, 'z');
    const IoResult written = WriteBytes(context->connection, data.data(), data.size());
    EXPECT_EQ(written.status, IoStatus::TimedOut);
    EXPECT_LT(written.bytes, data.size());
}

TEST_F(ConnectionIoTest, ResponseBufferKeepsOrderPastItsSize) {
    std::string expected;
    for (int i = 0; i < 700; ++i) {
        const std::string piece = "line " + std::to_string(i) + "\n";
        // The pieces add up to 10*7 + 90*8 + 600*9 = 6190 bytes, more than the buffer holds, so
        // part of them goes out during the loop and the rest at the flush.
        ASSERT_TRUE(AppendResponse(context->connection, piece).Ok());
        expected += piece;
    }
    ASSERT_TRUE(AppendResponseFormat(context->connection, "%s=%d\n", "total", 700).Ok());
    expected += "total=700\n";
    EXPECT_GT(FlushResponse(context->connection).bytes, 0u);
    const IoResult again = FlushResponse(context->connection);
    EXPECT_TRUE(again.Ok());
    EXPECT_EQ(again.bytes, 0u);   // nothing left
    server.reset();
    EXPECT_EQ(ReadUntilClosed(client.get()), expected);
}

TEST_F(ConnectionIoTest, HeaderBytesDoNotCountAsSent) {
    ASSERT_TRUE(AppendResponse(context->connection, "HTTP/1.0 200 Ok\r\n\r\n").Ok());
    // The 19 header bytes are still in the buffer at this point. Counting starts behind them, so
    // bytesSent ends at 6000 and not at 6019.
    MarkHeadersComplete(context->connection);
    const std::string body(6000, 'b');   // more than the buffer: sent in two writes
    ASSERT_TRUE(AppendResponse(context->connection, body).Ok());
    ASSERT_GT(FlushResponse(context->connection).bytes, 0u);
    EXPECT_EQ(context->connection.bytesSent, body.size());
    server.reset();
    EXPECT_EQ(ReadUntilClosed(client.get()), "HTTP/1.0 200 Ok\r\n\r\n" + body);
}

TEST_F(ConnectionIoTest, DiscardedResponseIsNeverSent) {
    ASSERT_TRUE(AppendResponse(context->connection, "not this").Ok());
    // Drops what is still buffered. The eight bytes of "not this" have not reached the socket yet,
    // and the buffer can be used again at once.
    DiscardResponse(context->connection);
    ASSERT_TRUE(AppendResponse(context->connection, "this").Ok());
    FlushResponse(context->connection);
    server.reset();
    EXPECT_EQ(ReadUntilClosed(client.get()), "this");
}

TEST_F(ConnectionIoTest, DrainReadsWhatIsThereAndStops) {
    Send(std::string(10000, 'd'));
    DrainConnection(context->connection);
    char probe;
    // -1 with EAGAIN means the stream is open but empty. Leftover bytes would give 1 and a closed
    // stream 0.
    EXPECT_EQ(::recv(server.get(), &probe, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace sorvane
