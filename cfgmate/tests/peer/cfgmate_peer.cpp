// A second process for the registry manager's tests: attaches to libcfgmate.so in the
// role it is told and carries out one command per input line, answering one line each.
//
// Commands: init ROLE KIND MASK | term | send ID INT | sendtext ID TEXT | bcast ID INT |
// get | peek | info | callbacks | autoget on|off | log | status TREE |
// setstatus TREE HEXSTATUS | dataprops TREE | lockgui (takes the Control Center's
// queue mutex, leaves a broken head behind and keeps the mutex until killed) |
// settreename TREE NAME | create NAME | delete TREE | inittreestatus | exit
#include "cfgmate/QueueLayout.h"
#include "cfgmate/cfgmate.h"
#include "platform/ipc/NamedObjects.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads commands from standard input, calls the matching registry manager function and prints the
// result, so that a test can drive a second attached process step by step. The main thread runs
// the commands; OnMessage, handed over by init, may be called from another thread. The atomic
// counter, the autoget flag and the locked log are what the two sides share, and the commands
// callbacks and log read back what the callback has gathered. The loop ends at exit or at the end
// of the input.
std::atomic<int> callbackCount{0};
std::atomic<bool> autoGet{false};
std::mutex logLock;
std::vector<std::string> logLines;

// Return code, a blank, then four texts joined with "|". The struct starts zeroed, so fields the
// call leaves alone print as empty text. The dataprops command and the callback both use it, so
// their answers can be compared directly.
std::string DataPropsText(int32_t tree) {
    TreeDataProps props{};
    int32_t rc = RMGetTreeDataProps(tree, &props);
    std::ostringstream out;
    out << rc << " " << props.treeName << "|" << props.documentRoot << "|" << props.treeAdmin
        << "|" << props.physicalPathOnError;
    return out.str();
}

// The callback: counts, and in autoget mode takes the message and notes it together
// with what this process's cache shows at that moment.
void OnMessage() {
    // Counted before the autoget check, so callbacks also reports calls whose message was left in
    // the queue.
    ++callbackCount;
    // With autoget off the message stays where it is for a later get or peek command.
    if (!autoGet) return;
    ControlMessage message{};
    int32_t rc = RMGetMessage(&message);
    std::ostringstream line;
    line << rc << ":" << message.id << ":" << message.payload.integer;
    // For these two notices the integer is used as a tree number. The appended cache text shows
    // whether the change was already applied when the notice arrived.
    if (rc == RM_OK && (message.id == RM_DT_PROPS_CHG || message.id == RM_DT_NEWTREE_CHG)) {
        line << ":" << DataPropsText(message.payload.integer);
    }
    // Taken only after the library calls have returned, so the lock covers nothing but the append
    // and a log command waits briefly at most.
    std::lock_guard lock(logLock);
    logLines.push_back(line.str());
}

}  // namespace

// Each pass collects its answer in out and prints it at the bottom of the loop; exit alone answers
// directly and returns.
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::ostringstream out;
        if (command == "init") {
            long role = 0, kind = 0;
            // The mask is read as hex, role and kind as decimal: "ff" gives 255. A missing or
            // unreadable word leaves 0.
            unsigned long mask = 0;
            in >> role >> kind >> std::hex >> mask;
            out << RMInitConfig(static_cast<int32_t>(role), static_cast<int32_t>(kind),
                                static_cast<uint32_t>(mask), OnMessage);
        } else if (command == "term") {
            out << RMTermConfig();
        } else if (command == "send" || command == "bcast") {
            // The id is hex and the value decimal, which is why std::dec stands between them:
            // without it a value of 10 would arrive as 16.
            unsigned long id = 0;
            long value = 0;
            in >> std::hex >> id >> std::dec >> value;
            ControlMessage message{};
            message.id = static_cast<uint32_t>(id);
            message.payload.integer = static_cast<int32_t>(value);
            // The second argument 1 marks an integer payload; sendtext passes 0 for a text.
            out << (command == "send" ? RMSendMessage(&message, 1) : RMBrdCastMessage(&message, 1));
        } else if (command == "sendtext") {
            unsigned long id = 0;
            std::string text;
            in >> std::hex >> id;
            // std::ws drops the blank after the id, then the rest of the line is taken whole, so a
            // text may contain blanks.
            std::getline(in >> std::ws, text);
            ControlMessage message{};
            message.id = static_cast<uint32_t>(id);
            // Copies one character less than the field holds; the zeroed struct supplies the
            // closing NUL for a longer text.
            std::strncpy(message.payload.text, text.c_str(), sizeof message.payload.text - 1);
            out << RMSendMessage(&message, 0);
        } else if (command == "get" || command == "peek") {
            // Zeroed first: with no message waiting, the answer is the return code followed by "0
            // 0".
            ControlMessage message{};
            int32_t rc = command == "get" ? RMGetMessage(&message) : RMPeekMessage(&message);
            out << rc << " " << message.id << " " << message.payload.integer;
        } else if (command == "info") {
            uint32_t id = 0;
            int32_t rc = RMGetMessageInfo(&id);
            out << rc << " " << id;
        } else if (command == "callbacks") {
            out << callbackCount.load();
        } else if (command == "autoget") {
            std::string mode;
            in >> mode;
            // A word other than "on", or no word at all, switches the mode off.
            autoGet = mode == "on";
            out << 0;
        } else if (command == "log") {
            std::lock_guard lock(logLock);
            // Joins the lines with ";" and keeps them, so a later log command starts again with
            // the first line.
            for (std::size_t i = 0; i < logLines.size(); ++i) out << (i ? ";" : "") << logLines[i];
        } else if (command == "status") {
            long tree = 0;
            in >> tree;
            // Starts at -1, which prints as ffffffff, so a call that leaves the status alone can
            // be told from one that sets it. The return code before it is still printed in
            // decimal.
            int32_t status = -1;
            int32_t rc = RMGetServerStatus(static_cast<int32_t>(tree), &status);
            out << rc << " " << std::hex << status;
        } else if (command == "setstatus") {
            long tree = 0;
            unsigned long status = 0;
            in >> tree >> std::hex >> status;
            out << RMSetServerStatus(static_cast<int32_t>(tree), static_cast<int32_t>(status));
        } else if (command == "dataprops") {
            long tree = 0;
            in >> tree;
            out << DataPropsText(static_cast<int32_t>(tree));
        } else if (command == "settreename") {
            long tree = 0;
            std::string name;
            in >> tree >> name;
            TreeProps props{};
            // The properties are read first and only the name is replaced, so the other fields go
            // back as they were.
            int32_t rc = RMGetTreeProps(static_cast<int32_t>(tree), &props);
            if (rc == RM_OK) {
                // strncpy fills the rest of the field with NULs, so a shorter name leaves no tail
                // of the old one behind.
                std::strncpy(props.treeName, name.c_str(), sizeof props.treeName - 1);
                rc = RMSetTreeProps(static_cast<int32_t>(tree), &props);
            }
            out << rc;
        } else if (command == "create") {
            std::string name;
            in >> name;
            // Fields not set below stay zero or empty.
            TreeProps props{};
            std::strncpy(props.treeName, name.c_str(), sizeof props.treeName - 1);
            std::strcpy(props.hostIP, "127.0.0.1");
            props.port = 8080;
            props.autoStart = RM_STATUS_STOPPED;
            int32_t number = 0;
            int32_t rc = RMCreateTree(&props, &number);
            out << rc << " " << number;
        } else if (command == "delete") {
            long tree = 0;
            in >> tree;
            out << RMDeleteTree(static_cast<int32_t>(tree));
        } else if (command == "inittreestatus") {
            out << RMInitTreeStatus();
        } else if (command == "lockgui") {
            namespace q = cfgmate::queue;
            // Static, because locals would be destroyed at the end of this branch, while the mutex
            // has to stay held during later commands.
            static platform::ipc::NamedMutex mutex;
            static platform::ipc::SharedMemory memory;
            // The order matters: the wait comes last, so the mutex is not taken when the shared
            // memory could not be opened.
            if (platform::ipc::NamedMutex::Open(q::GuiMutexName, mutex) != 0 ||
                platform::ipc::SharedMemory::Open(q::SharedMemoryName, q::BlockSize, memory) != 0 ||
                mutex.Wait() != platform::WAIT_OBJECT_0) {
                out << "failed";
            } else {
                unsigned char* block = static_cast<unsigned char*>(memory.data());
                // Records start at first plus a multiple of the record size, so an offset 7 bytes
                // past the first one lies inside a record and is no valid head.
                std::int32_t broken = q::GuiQueue.first + 7;
                // Head at header + 4 and tail at header + 8 get the same bad offset. The mutex is
                // not released afterwards.
                std::memcpy(block + q::GuiQueue.header + 4, &broken, 4);
                std::memcpy(block + q::GuiQueue.header + 8, &broken, 4);
                out << 0;
            }
        } else if (command == "exit") {
            // Leaves without detaching; a test that wants an orderly detach sends term first.
            std::cout << "bye" << std::endl;
            return 0;
        } else {
            out << "unknown command";
        }
        // std::endl flushes, so a test reading through a pipe gets the answer before it sends the
        // next command.
        std::cout << out.str() << std::endl;
    }
    return 0;
}
