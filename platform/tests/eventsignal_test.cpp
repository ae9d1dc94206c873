// The eventfd signal: raised and consumed once, seen by poll(), across threads and from
// a signal handler.
#include "platform/EventSignal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <thread>
#include <utility>

namespace platform {
namespace {

// Checks a signal by polling its descriptor, from outside the class, and compares that with what
// Raise and Consume report. With the default timeout of 0 the poll only looks at the current
// state, while a longer one lets a test block until another thread raises. Looking does not
// consume, so a raised signal stays readable until Consume is called.
bool Readable(const EventSignal& signal, int timeoutMs = 0) {
    pollfd fd{signal.fd(), POLLIN, 0};
    return ::poll(&fd, 1, timeoutMs) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(EventSignalTest, RaisedUntilConsumedAndCountedOnce) {
    EventSignal signal;
    ASSERT_TRUE(signal) << signal.error();
    EXPECT_FALSE(Readable(signal));
    EXPECT_FALSE(signal.Consume()) << "nothing was raised";
    EXPECT_TRUE(signal.Raise());
    EXPECT_TRUE(signal.Raise());
    EXPECT_TRUE(Readable(signal));
    EXPECT_TRUE(signal.Consume());
    EXPECT_FALSE(Readable(signal));
    EXPECT_FALSE(signal.Consume()) << "two raises are consumed as one";
}

TEST(EventSignalTest, WakesAPollOnAnotherThread) {
    EventSignal signal;
    ASSERT_TRUE(signal);
    bool woke = false;
    std::thread waiter([&] { woke = Readable(signal, 30000); });
    // Gives the waiter time to block in poll first. If it starts later, the signal is still raised
    // and the test passes anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(signal.Raise());
    waiter.join();
    EXPECT_TRUE(woke);
}

// A signal handler takes no context argument, so the test passes its signal through this global,
// set before the handler is installed.
EventSignal* handlerSignal = nullptr;
extern "C" void RaiseFromHandler(int) { handlerSignal->Raise(); }

TEST(EventSignalTest, RaisedFromASignalHandler) {
    EventSignal signal;
    ASSERT_TRUE(signal);
    handlerSignal = &signal;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = RaiseFromHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    ::raise(SIGUSR2);
    ::sigaction(SIGUSR2, &previous, nullptr);
    handlerSignal = nullptr;
    EXPECT_TRUE(Readable(signal));
    EXPECT_TRUE(signal.Consume());
}

TEST(EventSignalTest, MovedFromSignalIsEmpty) {
    EventSignal first;
    ASSERT_TRUE(first);
    // Noted before the move, since first reports -1 afterwards.
    const int fd = first.fd();
    EventSignal second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(first.fd(), -1);
    EXPECT_FALSE(first.Raise());
    EXPECT_FALSE(first.Consume());
    EXPECT_EQ(second.fd(), fd);
    EXPECT_TRUE(second.Raise());
    EXPECT_TRUE(second.Consume());
}

}  // namespace
}  // namespace platform
