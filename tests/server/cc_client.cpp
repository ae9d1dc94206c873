// A stand-in for the Control Center in black-box tests: attaches to the registry manager
// in the Control Center's role and carries out line commands read from stdin, printing
// one answer line each; the application messages the server sends are printed as
// "message ID PAYLOAD" lines as they arrive.
//
//   send ID TREE               -> "sent RESULT"          (RMSendMessage, integer payload)
//   status TREE                -> "status RESULT VALUE"  (RMGetServerStatus)
//   server-set FIELD VALUE     -> "set RESULT"           (RMGetServerProps + RMSetServerProps)
//   tree-set TREE FIELD VALUE  -> "set RESULT"           (RMGetTreeProps + RMSetTreeProps)
//   delete TREE                -> "deleted RESULT"       (RMDeleteTree)
//   create HOSTIP PORT ROOT    -> "created RESULT TREE"  (RMCreateTree, AutoStart stopped)
//   mime EXTENSION TYPE        -> "mime RESULT"          (a line after the others, so it wins)
//   quit                       -> detaches and ends
#include "cfgmate/cfgmate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex outputLock;

void Say(const std::string& line) {
    std::lock_guard guard(outputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

extern "C" void OnMessage(void) {
    ControlMessage message;
    std::memset(&message, 0, sizeof message);
    if (RMGetMessage(&message) != RM_OK) return;
    Say("message " + std::to_string(message.id) + " " + std::to_string(message.payload.integer));
}

// Zeroes the whole field first, so that a record compares equal to its read-back copy.
template <std::size_t N>
void CopyText(char (&field)[N], const std::string& value) {
    std::memset(field, 0, N);
    std::snprintf(field, N, "%s", value.c_str());
}

// The registry manager updates this process's own cache from the change messages it
// broadcasts, a moment after a write returns; a read-modify-write of another field must
// not start from the old record. Waits (at most 10 s) until `applied` holds.
template <typename Applied>
void AwaitOwnCache(Applied applied) {
    for (int i = 0; i < 2000 && !applied(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int SetServerField(const std::string& field, const std::string& value) {
    ServerProps props;
    std::memset(&props, 0, sizeof props);
    int result = RMGetServerProps(&props);
    if (result != RM_OK) return result;
    long number = std::strtol(value.c_str(), nullptr, 0);
    if (field == "AccessLog") CopyText(props.accessLog, value);
    else if (field == "ErrorLog") CopyText(props.errorLog, value);
    else if (field == "DebugLog") CopyText(props.debugLog, value);
    else if (field == "DebugMask") props.debugMask = static_cast<int32_t>(number);
    else if (field == "AccessTime") props.accessTime = static_cast<int32_t>(number);
    else if (field == "ForceExit") props.forceExit = static_cast<int32_t>(number);
    else if (field == "NetworkTimeOut") props.networkTimeOut = static_cast<int32_t>(number);
    else if (field == "ReverseDNS") props.reverseDNS = static_cast<int32_t>(number);
    else return -1;
    int rc = RMSetServerProps(&props);
    if (rc == RM_OK) {
        AwaitOwnCache([&] {
            ServerProps now;
            std::memset(&now, 0, sizeof now);
            RMGetServerProps(&now);
            return std::memcmp(&now, &props, sizeof now) == 0;
        });
    }
    return rc;
}

int SetTreeField(int tree, const std::string& field, const std::string& value) {
    TreeProps props;
    std::memset(&props, 0, sizeof props);
    int result = RMGetTreeProps(tree, &props);
    if (result != RM_OK) return result;
    long number = std::strtol(value.c_str(), nullptr, 0);
    if (field == "Port") props.port = static_cast<int32_t>(number);
    else if (field == "MaxConnections") props.maxConnections = static_cast<int32_t>(number);
    else if (field == "Priority") props.priority = static_cast<int32_t>(number);
    else if (field == "AutoStart") props.autoStart = static_cast<int32_t>(number);
    else if (field == "TreeName") CopyText(props.treeName, value);
    else if (field == "ServerHost") CopyText(props.serverHost, value);
    else if (field == "HostIP") CopyText(props.hostIP, value);
    else return -1;
    int rc = RMSetTreeProps(tree, &props);
    if (rc == RM_OK) {
        AwaitOwnCache([&] {
            TreeProps now;
            std::memset(&now, 0, sizeof now);
            RMGetTreeProps(tree, &now);
            return std::memcmp(&now, &props, sizeof now) == 0;
        });
    }
    return rc;
}

// Adds one line at the end of the MIME type file, through the list the library holds
// (it comes in reverse file order).
int AddMimeLine(const std::string& extension, const std::string& type) {
    int32_t total = 0;
    int32_t result = RMGetExtMIMETypeCount(&total);
    if (result != RM_OK) return result;
    std::vector<MimeTypeEntry> lines(static_cast<std::size_t>(total) + 1);
    uint32_t count = 0;
    result = RMGetExtMIMETypeList(static_cast<uint32_t>(lines.size()), lines.data(), &count);
    if (result != RM_OK) return result;
    std::vector<MimeTypeEntry> file(lines.rend() - count, lines.rend());
    MimeTypeEntry added;
    std::memset(&added, 0, sizeof added);
    CopyText(added.extension, extension);
    CopyText(added.mimeType, type);
    file.push_back(added);
    return RMSetExtMIMETypeList(static_cast<uint32_t>(file.size()), file.data(), &count);
}

}  // namespace

int main() {
    int result = RMInitConfig(RM_ROLE_CONTROL_CENTER, RM_INSTALL_APPLICATION, 0, &OnMessage);
    Say("ready " + std::to_string(result));
    if (result != RM_OK) return 1;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "send") {
            long id = 0, tree = 0;
            words >> id >> tree;
            ControlMessage message;
            std::memset(&message, 0, sizeof message);
            message.id = static_cast<uint32_t>(id);
            message.payload.integer = static_cast<int32_t>(tree);
            Say("sent " + std::to_string(RMSendMessage(&message, 1)));
        } else if (command == "status") {
            int tree = 0;
            words >> tree;
            int32_t status = 0;
            int rc = RMGetServerStatus(tree, &status);
            Say("status " + std::to_string(rc) + " " + std::to_string(status));
        } else if (command == "server-set") {
            std::string field, value;
            words >> field >> value;
            Say("set " + std::to_string(SetServerField(field, value)));
        } else if (command == "tree-set") {
            int tree = 0;
            std::string field, value;
            words >> tree >> field >> value;
            Say("set " + std::to_string(SetTreeField(tree, field, value)));
        } else if (command == "delete") {
            int tree = 0;
            words >> tree;
            Say("deleted " + std::to_string(RMDeleteTree(tree)));
        } else if (command == "create") {
            std::string hostIP, root;
            int port = 0;
            words >> hostIP >> port >> root;
            TreeProps props;
            std::memset(&props, 0, sizeof props);
            std::snprintf(props.hostIP, sizeof props.hostIP, "%s", hostIP.c_str());
            CopyText(props.serverHost, "created.example.test");
            CopyText(props.treeName, "Created");
            CopyText(props.documentRoot, root);
            CopyText(props.treeAdmin, "webmaster@localhost");
            props.port = port;
            props.maxConnections = 16;
            props.autoStart = RM_STATUS_STOPPED;
            int32_t tree = 0;
            int rc = RMCreateTree(&props, &tree);
            Say("created " + std::to_string(rc) + " " + std::to_string(tree));
        } else if (command == "mime") {
            std::string extension, type;
            words >> extension >> type;
            Say("mime " + std::to_string(AddMimeLine(extension, type)));
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            Say("unknown " + command);
        }
    }
    RMTermConfig();
    return 0;
}
