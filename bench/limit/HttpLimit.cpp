// The ceiling of the HTTP benchmark: accepts a connection, reads the request head, writes
// one fixed 1 KiB answer from memory and closes. No files, no logging, no parsing beyond
// finding the blank line, so what it reaches is what the kernel and the load tool allow.
//
//   http_limit --port PORT [--address 127.0.0.1] [--threads N]
//
// Each thread has its own listening socket on the port (SO_REUSEPORT, TCP_DEFER_ACCEPT)
// and its own epoll set. SIGTERM or SIGINT ends it.
#include "platform/EventSignal.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using platform::UniqueFd;

constexpr std::size_t kBodySize = 1024;
constexpr std::size_t kMaxHeadSize = 65536;   // a longer head is dropped
constexpr int kBacklog = 4096;

std::string MakeAnswer() {
    std::string answer =
        "HTTP/1.0 200 OK\r\n"
        "Server: http_limit\r\n"
        "Content-Type: text/html\r\n"
        "Content-Length: " + std::to_string(kBodySize) + "\r\n"
        "\r\n";
    for (std::size_t i = 0; i < kBodySize; ++i) answer += static_cast<char>('a' + i % 26);
    return answer;
}

const std::string kAnswer = MakeAnswer();

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    unsigned threads = 0;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "http_limit: %s\nusage: http_limit --port PORT [--address A] [--threads N]\n", why);
    std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) Usage("every option takes a value");
        const char* value = argv[++i];
        char* end = nullptr;
        if (arg == "--port") {
            const long port = std::strtol(value, &end, 10);
            if (*end != '\0' || port <= 0 || port > 65535) Usage("--port wants 1 to 65535");
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--threads") {
            const long threads = std::strtol(value, &end, 10);
            if (*end != '\0' || threads <= 0 || threads > 1024) Usage("--threads wants 1 to 1024");
            options.threads = static_cast<unsigned>(threads);
        } else if (arg == "--address") {
            options.address = value;
        } else {
            Usage("unknown option");
        }
    }
    if (options.port == 0) Usage("--port is required");
    if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());
    return options;
}

// Opens one of the listening sockets; exits with a message when it cannot.
UniqueFd OpenListener(const Options& options) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) {
        std::perror("http_limit: socket");
        std::exit(1);
    }
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        std::perror("http_limit: SO_REUSEPORT");
        std::exit(1);
    }
    // As pelorin's listening sockets: a connection is accepted once its request is in.
    const int deferSeconds = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) Usage("--address wants a dotted IPv4 address");
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "http_limit: bind %s:%u: %s\n", options.address.c_str(),
                     static_cast<unsigned>(options.port), std::strerror(errno));
        std::exit(1);
    }
    if (::listen(socket.get(), kBacklog) != 0) {
        std::perror("http_limit: listen");
        std::exit(1);
    }
    return socket;
}

// One accepted connection: how far the end of the head has been matched, and how much of
// the answer has been written once it was found.
struct Connection {
    UniqueFd socket;
    std::size_t headBytes = 0;
    int blankLineMatch = 0;        // characters of "\r\n\r\n" matched so far
    std::size_t written = 0;
    bool answering = false;
};

class Loop {
public:
    Loop(UniqueFd listener, int stopFd) : listener(std::move(listener)), stopFd(stopFd) {}

    void Run() {
        epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll) {
            std::perror("http_limit: epoll_create1");
            std::exit(1);
        }
        Watch(listener.get(), EPOLLIN);
        Watch(stopFd, EPOLLIN);

        epoll_event events[256];
        for (;;) {
            const int ready = ::epoll_wait(epoll.get(), events, 256, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                std::perror("http_limit: epoll_wait");
                std::exit(1);
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == stopFd) return;
                if (fd == listener.get()) {
                    AcceptAll();
                } else {
                    Progress(fd);
                }
            }
        }
    }

private:
    void Watch(int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            std::perror("http_limit: epoll_ctl");
            std::exit(1);
        }
    }

    Connection& Slot(int fd) {
        const auto index = static_cast<std::size_t>(fd);
        if (index >= connections.size()) connections.resize(index + 1024);
        return connections[index];
    }

    void AcceptAll() {
        for (;;) {
            const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // EAGAIN: drained; EMFILE and the like: the client sees a refusal, we go on.
                return;
            }
            Connection& connection = Slot(fd);
            connection = Connection{};
            connection.socket.reset(fd);
            // The request usually arrives with the connection: try it before waiting.
            if (!Progress(fd)) continue;
            Watch(fd, EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP);
        }
    }

    // Reads and answers as far as the socket allows. Returns false when the connection
    // is done (and closed).
    bool Progress(int fd) {
        Connection& connection = connections[static_cast<std::size_t>(fd)];
        if (!connection.answering && !ReadHead(connection)) return Close(connection);
        if (!connection.answering) return true;
        while (connection.written < kAnswer.size()) {
            const ssize_t sent = ::send(fd, kAnswer.data() + connection.written,
                                        kAnswer.size() - connection.written, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN) return true;
                return Close(connection);
            }
            connection.written += static_cast<std::size_t>(sent);
        }
        return Close(connection);
    }

    // False when the client is gone or its head is too long.
    bool ReadHead(Connection& connection) {
        static constexpr std::string_view kBlankLine = "\r\n\r\n";
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(connection.socket.get(), buffer, sizeof buffer, 0);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN;
            connection.headBytes += static_cast<std::size_t>(got);
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == kBlankLine[static_cast<std::size_t>(connection.blankLineMatch)]) {
                    if (++connection.blankLineMatch == 4) {
                        connection.answering = true;
                        return true;
                    }
                } else {
                    connection.blankLineMatch = buffer[i] == '\r' ? 1 : 0;
                }
            }
            if (connection.headBytes > kMaxHeadSize) return false;
        }
    }

    static bool Close(Connection& connection) {
        connection.socket.reset();   // closing also takes it out of the epoll set
        return false;
    }

    UniqueFd listener;
    int stopFd;
    UniqueFd epoll;
    std::vector<Connection> connections;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);

    // The signals are taken by the main thread alone; the loops end on the stop event.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    platform::EventSignal stopEvent;
    if (!stopEvent) {
        errno = stopEvent.error();
        std::perror("http_limit: eventfd");
        return 1;
    }

    std::vector<Loop> loops;
    loops.reserve(options.threads);
    for (unsigned i = 0; i < options.threads; ++i) loops.emplace_back(OpenListener(options), stopEvent.fd());
    std::vector<std::thread> threads;
    for (Loop& loop : loops) threads.emplace_back([&loop] { loop.Run(); });

    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopEvent.Raise();
    for (std::thread& thread : threads) thread.join();
    return 0;
}
