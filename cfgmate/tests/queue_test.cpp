// The message queue at the byte level: record format, 240-record capacity, ring
// placement and wrap-around, full queues, dead receivers, broken queues.
#include "cfgmate/MessageQueue.h"
#include "cfgmate/QueueLayout.h"
#include "cfgmate/tests/CfgmateTestSupport.h"
#include "platform/ipc/NamedObjects.h"

#include <functional>
#include <future>

namespace cfgmate {
namespace {

using namespace testing;
using namespace queue;
using platform::ipc::NamedEvent;
using platform::ipc::NamedMutex;
using platform::ipc::SharedMemory;

// Checks the shared queue byte by byte. Tables first try FindRecordPlace and CheckQueue without an
// attached process; the QueueBytes tests then attach as the Control Center, send, and compare the
// shared memory with the expected records. Offsets count from the start of the block, and 0 means
// none: head at header + 4, tail at header + 8, and in a record the kind at 4, the id at 8, the
// payload at 12 and the next record at 268. The test plays the server itself by holding its event
// and mutex.
std::int32_t Read32(const unsigned char* block, std::int32_t offset) {
    std::int32_t v;
    std::memcpy(&v, block + offset, 4);
    return v;
}
// memcpy rather than an int pointer, because the block is raw bytes and a cast could break
// alignment and aliasing rules.
void Write32(unsigned char* block, std::int32_t offset, std::int32_t v) {
    std::memcpy(block + offset, &v, 4);
}
// Slot 3 lies at first + 3 * RecordSize. The links are offsets and not pointers, since each
// process may map the memory at a different address.
std::int32_t Slot(const QueuePlace& q, int index) { return q.first + index * RecordSize; }

// ---- Placement rules, as a table -------------------------------------------------------

struct PlaceCase {
    // Becomes the test's name suffix, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    QueuePlace place;
    // Slot numbers instead of offsets, so the same kind of row serves either queue.
    int headSlot;   // -1: empty queue
    int tailSlot;
    int expectedSlot;   // -1: full
};

class PlacementTest : public ::testing::TestWithParam<PlaceCase> {};

// Turns the slot numbers of a row into offsets, asks for the next place and compares. With head
// 100 and tail 239, for example, the slot after the tail is past the end, so slot 0 is expected.
TEST_P(PlacementTest, NextPosition) {
    const PlaceCase& c = GetParam();
    std::int32_t head = c.headSlot < 0 ? 0 : Slot(c.place, c.headSlot);
    std::int32_t tail = c.tailSlot < 0 ? 0 : Slot(c.place, c.tailSlot);
    // Starts at a value that is no slot, so a call that answers RM_OK without setting the position
    // fails the comparison.
    std::int32_t position = -1;
    std::int32_t rc = FindRecordPlace(c.place, head, tail, position);
    if (c.expectedSlot < 0) {
        EXPECT_EQ(rc, RM_ERR_QUEUE_FULL);
    } else {
        ASSERT_EQ(rc, RM_OK);
        EXPECT_EQ(position, Slot(c.place, c.expectedSlot));
    }
}

// With 240 records the slots run from 0 to 239. Tail 239 is full while the head is in slot 0, but
// with the head in slot 1 the ring wraps to slot 0. After a wrap the tail lies below the head:
// with head 100, tail 98 still gives 99, whereas tail 99 would run into the head and counts as
// full.
INSTANTIATE_TEST_SUITE_P(
    Ring, PlacementTest,
    ::testing::Values(
        PlaceCase{"EmptyServerQueueStartsAtFirstSlot", ServerQueue, -1, -1, 0},
        PlaceCase{"EmptyGuiQueueStartsAtFirstSlot", GuiQueue, -1, -1, 0},
        PlaceCase{"AfterTail", ServerQueue, 0, 5, 6},
        PlaceCase{"LastSlotIsUsed", ServerQueue, 0, 238, 239},
        PlaceCase{"GuiLastSlotIsUsed", GuiQueue, 0, 238, 239},
        PlaceCase{"FullWithoutWrap", ServerQueue, 0, 239, -1},
        PlaceCase{"GuiFullWithoutWrap", GuiQueue, 0, 239, -1},
        PlaceCase{"WrapsToFirstSlot", ServerQueue, 100, 239, 0},
        PlaceCase{"GuiWrapsToFirstSlot", GuiQueue, 1, 239, 0},
        PlaceCase{"AfterWrapFillsUpToHead", ServerQueue, 100, 98, 99},
        PlaceCase{"AfterWrapFullWhenNextIsHead", ServerQueue, 100, 99, -1},
        PlaceCase{"SingleRecordInMiddle", ServerQueue, 50, 50, 51}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Checks of a queue read from shared memory -----------------------------------------

struct BrokenCase {
    const char* name;
    // Changes one spot of a sound three-record queue, so a refusal can be put down to that spot.
    std::function<void(unsigned char*, const QueuePlace&)> damage;
};

class CheckQueueTest : public ::testing::TestWithParam<BrokenCase> {
protected:
    // Three linked records in slots 0, 1, 2.
    void SetUp() override {
        // Zeroing the whole block also makes the three texts empty strings with a closing NUL.
        block.assign(BlockSize, 0);
        for (int i = 0; i < 3; ++i) {
            std::int32_t at = Slot(ServerQueue, i);
            Write32(block.data(), at + 4, 0);   // text
            Write32(block.data(), at + 8, 16);
            // Slots 0 and 1 link onward; slot 2 gets 0, which ends the chain at the record the
            // tail names.
            Write32(block.data(), at + 268, i < 2 ? Slot(ServerQueue, i + 1) : 0);
        }
        Write32(block.data(), ServerQueue.header + 4, Slot(ServerQueue, 0));
        Write32(block.data(), ServerQueue.header + 8, Slot(ServerQueue, 2));
    }
    std::vector<unsigned char> block;
};

// Guards the damage cases below: if the fixture's own queue were refused, they would pass for the
// wrong reason. It shares the parameterised fixture, which works as long as GetParam is not called
// here.
TEST_F(CheckQueueTest, SoundQueuePasses) {
    std::string fault;
    EXPECT_TRUE(CheckQueue(block.data(), ServerQueue, fault)) << fault;
}

TEST_P(CheckQueueTest, BrokenQueueIsRefused) {
    GetParam().damage(block.data(), ServerQueue);
    std::string fault;
    EXPECT_FALSE(CheckQueue(block.data(), ServerQueue, fault));
    // A refusal must also say what was wrong.
    EXPECT_FALSE(fault.empty());
}

// HeadOffSlot lies inside the area but 3 bytes off the slot grid. 0x7FFFFFF0 is so close to the
// 32-bit limit that adding a record size would overflow. Cycle sends slot 1 back to slot 0, so an
// unbounded walk would not reach the tail in slot 2. TailPointsFurther reaches the tail, but its
// link is not 0. TextWithoutEnd fills the 256 text bytes, from 12 up to the link at 268, leaving
// no NUL.
INSTANTIATE_TEST_SUITE_P(
    Damage, CheckQueueTest,
    ::testing::Values(
        BrokenCase{"HeadOffSlot", [](unsigned char* b, const QueuePlace& q) { Write32(b, q.header + 4, q.first + 3); }},
        BrokenCase{"HeadOutsideArea", [](unsigned char* b, const QueuePlace& q) { Write32(b, q.header + 4, 0x10000); }},
        BrokenCase{"TailOnly", [](unsigned char* b, const QueuePlace& q) { Write32(b, q.header + 4, 0); }},
        BrokenCase{"NextOutsideArea", [](unsigned char* b, const QueuePlace& q) { Write32(b, Slot(q, 0) + 268, 0x7FFFFFF0); }},
        BrokenCase{"Cycle", [](unsigned char* b, const QueuePlace& q) { Write32(b, Slot(q, 1) + 268, Slot(q, 0)); }},
        BrokenCase{"ChainEndsBeforeTail", [](unsigned char* b, const QueuePlace& q) { Write32(b, Slot(q, 1) + 268, 0); }},
        BrokenCase{"TailPointsFurther", [](unsigned char* b, const QueuePlace& q) { Write32(b, Slot(q, 2) + 268, Slot(q, 0)); }},
        BrokenCase{"UnknownKind", [](unsigned char* b, const QueuePlace& q) { Write32(b, Slot(q, 1) + 4, 7); }},
        BrokenCase{"TextWithoutEnd", [](unsigned char* b, const QueuePlace& q) { std::memset(b + Slot(q, 1) + 12, 'a', 256); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The queue of a live process -------------------------------------------------------

// The Control Center attached alone; the test itself holds the server's event and mutex
// (a server that never takes its messages) and looks at the shared memory.
class QueueBytes : public ConfigHome {
protected:
    void SetUp() override {
        ConfigHome::SetUp();
        ASSERT_EQ(Attach(RM_ROLE_CONTROL_CENTER), RM_OK);
        // Opened after the attach, so the test looks at the same block the attached library works
        // on.
        ASSERT_EQ(SharedMemory::Open(SharedMemoryName, BlockSize, memory), 0);
        block = static_cast<unsigned char*>(memory.data());
    }
    void TearDown() override {
        // A server that never took its messages goes first; detaching then finds the
        // queue full of a receiver that is gone.
        serverEvent.reset();
        serverMutex.reset();
        ConfigHome::TearDown();
    }
    // Holding these two objects is what makes a server count as listening. It is left to the
    // single tests and not done in SetUp, because some of them need a missing server.
    void HoldServerObjects() {
        ASSERT_EQ(NamedEvent::Create(ServerEventName, false, false, serverEvent), 0);
        ASSERT_EQ(NamedMutex::Create(ServerMutexName, serverMutex), 0);
    }
    // Head and Tail read without taking the queue's mutex, so call them once the send being
    // checked has returned.
    std::int32_t Head(const QueuePlace& q) { return Read32(block, q.header + 4); }
    std::int32_t Tail(const QueuePlace& q) { return Read32(block, q.header + 8); }
    // Takes the server queue's oldest record as a server would (under its mutex).
    void TakeServerRecord() {
        serverMutex.Wait();
        // The queue must hold a record: with head 0 the link would be read from an unrelated place
        // in the block.
        std::int32_t head = Head(ServerQueue);
        std::int32_t next = Read32(block, head + 268);
        Write32(block, ServerQueue.header + 4, next);
        // Taking the last record has to clear the tail as well, since a tail without a head is
        // refused as a broken queue. Nothing is signalled here; a waiting sender has to notice the
        // free slot itself.
        if (next == 0) Write32(block, ServerQueue.header + 8, 0);
        serverMutex.Release();
    }
    // Static, so the lambdas given to std::async can call it without capturing the fixture.
    static std::int32_t SendInteger(std::uint32_t id, std::int32_t value) {
        ControlMessage message{};
        message.id = id;
        message.payload.integer = value;
        return RMSendMessage(&message, 1);
    }

    SharedMemory memory;
    // Points into the mapping owned by memory and is valid only while that stays open.
    unsigned char* block = nullptr;
    // Empty until HoldServerObjects runs. Resetting the event and the mutex plays a server that
    // has died.
    NamedEvent serverEvent;
    NamedMutex serverMutex;
};

// Sends an integer and then a text, and reads both records field by field: kind 1 for the integer,
// kind 0 for the text, the first linked to the second.
TEST_F(QueueBytes, RecordFormatInThePeerQueue) {
    HoldServerObjects();
    ASSERT_EQ(SendInteger(RM_DT_PAUSE, 7), RM_OK);
    ControlMessage text{};
    text.id = RM_VALUE_SET;
    std::strcpy(text.payload.text, "Parameters\\Server\\AccessLog");
    ASSERT_EQ(RMSendMessage(&text, 0), RM_OK);

    std::int32_t first = Slot(ServerQueue, 0);
    EXPECT_EQ(Read32(block, ServerQueue.header), 0);
    EXPECT_EQ(Head(ServerQueue), first);
    EXPECT_EQ(Tail(ServerQueue), Slot(ServerQueue, 1));
    EXPECT_EQ(Read32(block, first + 0), 0);   // not announced
    EXPECT_EQ(Read32(block, first + 4), 1);   // integer
    EXPECT_EQ(static_cast<std::uint32_t>(Read32(block, first + 8)), RM_DT_PAUSE);
    EXPECT_EQ(Read32(block, first + 12), 7);
    EXPECT_EQ(Read32(block, first + 268), Slot(ServerQueue, 1));
    std::int32_t second = Slot(ServerQueue, 1);
    EXPECT_EQ(Read32(block, second + 4), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(block + second + 12), "Parameters\\Server\\AccessLog");
    // The newest record ends the chain, in step with the tail checked above.
    EXPECT_EQ(Read32(block, second + 268), 0);
}

TEST_F(QueueBytes, TextIsCutTo255Characters) {
    HoldServerObjects();
    ControlMessage message{};
    message.id = 512;
    std::memset(message.payload.text, 'x', sizeof message.payload.text);   // no NUL at all
    ASSERT_EQ(RMSendMessage(&message, 0), RM_OK);
    const char* stored = reinterpret_cast<const char*>(block + Slot(ServerQueue, 0) + 12);
    // 255 characters and the closing NUL fill the record's 256 text bytes; without that NUL the
    // queue would be refused as broken.
    EXPECT_EQ(std::strlen(stored), 255u);
}

// Goes round the ring once and fills it twice. The payload counts the sends, which shows which
// message ended up in which slot.
TEST_F(QueueBytes, CapacityWrapAroundAndFull) {
    HoldServerObjects();
    for (int i = 0; i < QueueCapacity; ++i) {
        ASSERT_EQ(SendInteger(RM_DT_STOP, i), RM_OK) << "record " << i;
    }
    EXPECT_EQ(Head(ServerQueue), Slot(ServerQueue, 0));
    EXPECT_EQ(Tail(ServerQueue), Slot(ServerQueue, 239));

    // The 241st send waits for room; taking one record lets it into slot 0.
    auto blocked = std::async(std::launch::async, [] { return SendInteger(RM_DT_STOP, 240); });
    // Still not ready after 200 ms means the send is waiting; a refused one would have come back
    // at once.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    TakeServerRecord();
    ASSERT_EQ(blocked.get(), RM_OK);
    // Slot 0 was taken and used again: the head is now 1 and the tail 0. Slot 239 links back to
    // slot 0, which holds the payload 240.
    EXPECT_EQ(Head(ServerQueue), Slot(ServerQueue, 1));
    EXPECT_EQ(Tail(ServerQueue), Slot(ServerQueue, 0));
    EXPECT_EQ(Read32(block, Slot(ServerQueue, 239) + 268), Slot(ServerQueue, 0));
    EXPECT_EQ(Read32(block, Slot(ServerQueue, 0) + 12), 240);

    // Head in the middle: the slots between tail and head fill, then the queue is full.
    for (int i = 0; i < 50; ++i) TakeServerRecord();
    EXPECT_EQ(Head(ServerQueue), Slot(ServerQueue, 51));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(SendInteger(RM_DT_STOP, 1000 + i), RM_OK);
    EXPECT_EQ(Tail(ServerQueue), Slot(ServerQueue, 50));
    auto full = std::async(std::launch::async, [] { return SendInteger(RM_DT_STOP, 2000); });
    EXPECT_EQ(full.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Frees slot 51, where the waiting record then lands.
    TakeServerRecord();
    ASSERT_EQ(full.get(), RM_OK);
    EXPECT_EQ(Tail(ServerQueue), Slot(ServerQueue, 51));
}

// The receiver disappears while the sender is already waiting, so checking for it once before the
// wait would not be enough: the sender has to look again.
TEST_F(QueueBytes, FullQueueOfADeadReceiverIsNotListening) {
    HoldServerObjects();
    for (int i = 0; i < QueueCapacity; ++i) ASSERT_EQ(SendInteger(RM_DT_STOP, i), RM_OK);
    auto blocked = std::async(std::launch::async, [] { return SendInteger(RM_DT_STOP, 240); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    serverEvent.reset();   // the receiver goes away without a word
    serverMutex.reset();
    EXPECT_EQ(blocked.get(), RM_ERR_NOT_LISTENING);
}

// Detaching tells the peer about it, but a live receiver that takes nothing must not hold it up
// for good.
TEST_F(QueueBytes, DetachDoesNotHangOnAFullQueueOfALiveReceiver) {
    HoldServerObjects();
    for (int i = 0; i < QueueCapacity; ++i) ASSERT_EQ(SendInteger(RM_DT_STOP, i), RM_OK);
    auto detached = std::async(std::launch::async, [] { return RMTermConfig(); });
    // Twenty seconds leaves room for a bounded wait inside the detach.
    ASSERT_EQ(detached.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(detached.get(), RM_OK);
    EXPECT_EQ(Tail(ServerQueue), Slot(ServerQueue, 239));   // the farewell did not fit
}

// With no server event and mutex present, a stop, a start with the value 3 and a start with a text
// payload get the same answer.
TEST_F(QueueBytes, NotListeningWithoutServer) {
    EXPECT_EQ(SendInteger(RM_DT_STOP, 0), RM_ERR_NOT_LISTENING);
    EXPECT_EQ(SendInteger(RM_DT_START, 3), RM_ERR_NOT_LISTENING);
    ControlMessage text{};
    text.id = RM_DT_START;   // a text payload is no start request
    EXPECT_EQ(RMSendMessage(&text, 0), RM_ERR_NOT_LISTENING);
}

TEST_F(QueueBytes, BroadcastWithoutServerReachesOwnCache) {
    // Written straight to the registry, then announced: the own watcher applies it.
    reg::UniqueKey server = OpenKey("Parameters\\Server");
    // Written past the library, so the cache still holds the old value until the message below
    // arrives.
    SetDword(server.get(), "NetworkTimeOut", 99);
    ControlMessage message{};
    message.id = RM_VALUE_CHANGED;
    std::strcpy(message.payload.text, "Parameters\\Server\\NetworkTimeOut");
    ASSERT_EQ(RMBrdCastMessage(&message, 0), RM_OK);
    ServerProps props{};
    // The watcher applies the change in its own time, hence the polling instead of a single read.
    EXPECT_TRUE(WaitUntil([&] { RMGetServerProps(&props); return props.networkTimeOut == 99; }));
}

TEST_F(QueueBytes, ChangeWithAnOverlongPathIsNotSent) {
    HoldServerObjects();
    // Cut at 255 this would name the key "docs" itself.
    std::string parent = "Parameters\\DocumentTrees\\1\\/\\";
    // The prefix has 29 characters, so 221 times "d" and the 5 of "\docs" bring the path to
    // exactly 255, the longest text a record can carry.
    parent += std::string(255 - parent.size() - 5, 'd') + "\\docs";
    ASSERT_EQ(parent.size(), 255u);
    // Adds 14 characters, which makes 269. Sent cut, a deletion of the permissions would read as a
    // deletion of the whole "docs" key, so it has to be refused.
    EXPECT_EQ(BroadcastChange(RM_KEY_DELETED, parent + "\\<Permissions>"), RM_ERR_NAME_TOO_LONG);
    // Head 0 shows that nothing was queued; the path of exactly 255 characters below does go out.
    EXPECT_EQ(Head(ServerQueue), 0);
    EXPECT_EQ(BroadcastChange(RM_KEY_DELETED, parent), RM_OK);
    EXPECT_EQ(Head(ServerQueue), Slot(ServerQueue, 0));
}

// The odd starting values show that the three calls leave the caller's variables untouched when no
// message is waiting.
TEST_F(QueueBytes, EmptyQueueAnswersNoMessage) {
    ControlMessage message{};
    message.id = 12345;
    message.payload.integer = 678;
    EXPECT_EQ(RMGetMessage(&message), RM_ERR_NO_MESSAGE);
    EXPECT_EQ(RMPeekMessage(&message), RM_ERR_NO_MESSAGE);
    std::uint32_t id = 99;
    EXPECT_EQ(RMGetMessageInfo(&id), RM_ERR_NO_MESSAGE);
    EXPECT_EQ(message.id, 12345u);
    EXPECT_EQ(message.payload.integer, 678);
    EXPECT_EQ(id, 99u);
    EXPECT_EQ(RMGetMessage(nullptr), RM_ERR_BAD_PARAMETER);
}

TEST_F(QueueBytes, BrokenOwnQueueIsEmptiedAndReported) {
    NamedMutex guiMutex;
    ASSERT_EQ(NamedMutex::Open(GuiMutexName, guiMutex), 0);
    // Taken for the two writes, so that no other user of the queue sees a head and tail that do
    // not match.
    guiMutex.Wait();
    Write32(block, GuiQueue.header + 4, GuiQueue.first + 5);   // off the slot grid
    Write32(block, GuiQueue.header + 8, GuiQueue.first + 5);
    guiMutex.Release();
    ControlMessage message{};
    // The first call to meet the damage empties the queue and reports it; the next one finds an
    // ordinary empty queue.
    EXPECT_EQ(RMPeekMessage(&message), RM_ERR_QUEUE);
    EXPECT_EQ(Head(GuiQueue), 0);
    EXPECT_EQ(Tail(GuiQueue), 0);
    EXPECT_EQ(RMGetMessage(&message), RM_ERR_NO_MESSAGE);
}

// The sender repairs the receiver's queue on its way: messages 1 and 2 are lost, and message 3 is
// stored as if the queue were new.
TEST_F(QueueBytes, BrokenPeerQueueIsEmptiedAndTheSendGoesThrough) {
    HoldServerObjects();
    ASSERT_EQ(SendInteger(RM_DT_STOP, 1), RM_OK);
    ASSERT_EQ(SendInteger(RM_DT_STOP, 2), RM_OK);
    serverMutex.Wait();
    // Slot 0 now links to itself, so a walk from the head does not reach the tail in slot 1.
    Write32(block, Slot(ServerQueue, 0) + 268, Slot(ServerQueue, 0));   // a cycle
    serverMutex.Release();
    ASSERT_EQ(SendInteger(RM_DT_STOP, 3), RM_OK);
    // Head and tail both name slot 0 and its link is 0 again: a single sound record.
    EXPECT_EQ(Head(ServerQueue), Slot(ServerQueue, 0));
    EXPECT_EQ(Tail(ServerQueue), Slot(ServerQueue, 0));
    EXPECT_EQ(Read32(block, Slot(ServerQueue, 0) + 12), 3);
    EXPECT_EQ(Read32(block, Slot(ServerQueue, 0) + 268), 0);
}

TEST_F(QueueBytes, OwnQueueIsEmptiedAtAttach) {
    RMTermConfig();
    // Leftovers of an earlier Control Center in its queue.
    Write32(block, GuiQueue.header + 4, Slot(GuiQueue, 3));
    Write32(block, GuiQueue.header + 8, Slot(GuiQueue, 3));
    ASSERT_EQ(Attach(RM_ROLE_CONTROL_CENTER), RM_OK);
    // Otherwise the new Control Center would be handed messages meant for an earlier one.
    EXPECT_EQ(Head(GuiQueue), 0);
    EXPECT_EQ(Tail(GuiQueue), 0);
}

}  // namespace
}  // namespace cfgmate
