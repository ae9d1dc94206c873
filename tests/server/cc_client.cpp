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
//   mime-set EXTENSION TYPE    -> "mime RESULT"          (the extension's line retyped, or added)
//   mime-delete EXTENSION      -> "mime RESULT"          (every line of the extension removed)
//   dump                       -> "dump ..." lines, then "dumped": what the reading functions
//                                 return for the server, every tree and the MIME table
//   quit                       -> detaches and ends
//
// The MIME commands return once this process's own table shows the file they wrote.
// A dump line is "dump KIND NAME=VALUE ..."; a value has no blank in it: a backslash, a
// blank, a control character or a byte above 0x7e is written as \xNN.
#include "cfgmate/cfgmate.h"

#include <strings.h>

#include <algorithm>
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

// The MIME type table as the file holds it: the library lists it in reverse file order.
int32_t ReadMimeFile(std::vector<MimeTypeEntry>& file) {
    int32_t total = 0;
    int32_t result = RMGetExtMIMETypeCount(&total);
    if (result != RM_OK) return result;
    std::vector<MimeTypeEntry> lines(static_cast<std::size_t>(total) + 1);
    uint32_t count = 0;
    result = RMGetExtMIMETypeList(static_cast<uint32_t>(lines.size()), lines.data(), &count);
    if (result != RM_OK) return result;
    file.assign(lines.rend() - count, lines.rend());
    return RM_OK;
}

bool SameMimeLine(const MimeTypeEntry& a, const MimeTypeEntry& b) {
    return std::strcmp(a.extension, b.extension) == 0 && std::strcmp(a.mimeType, b.mimeType) == 0 &&
           std::strcmp(a.encoding, b.encoding) == 0;
}

// Writes the file and waits until this process has reloaded it, so that the next
// command's read-modify-write starts from these lines.
int32_t WriteMimeFile(const std::vector<MimeTypeEntry>& file) {
    uint32_t count = 0;
    int32_t rc = RMSetExtMIMETypeList(static_cast<uint32_t>(file.size()), file.data(), &count);
    if (rc != RM_OK) return rc;
    AwaitOwnCache([&] {
        std::vector<MimeTypeEntry> now;
        return ReadMimeFile(now) == RM_OK && now.size() == file.size() &&
               std::equal(now.begin(), now.end(), file.begin(), SameMimeLine);
    });
    return RM_OK;
}

MimeTypeEntry MimeLineOf(const std::string& extension, const std::string& type) {
    MimeTypeEntry line;
    std::memset(&line, 0, sizeof line);
    CopyText(line.extension, extension);
    CopyText(line.mimeType, type);
    return line;
}

// Adds one line at the end of the MIME type file.
int32_t AddMimeLine(const std::string& extension, const std::string& type) {
    std::vector<MimeTypeEntry> file;
    int32_t result = ReadMimeFile(file);
    if (result != RM_OK) return result;
    file.push_back(MimeLineOf(extension, type));
    return WriteMimeFile(file);
}

bool IsExtension(const MimeTypeEntry& line, const std::string& extension) {
    return ::strcasecmp(line.extension, extension.c_str()) == 0;
}

// The extension's first line takes the type and its other lines go; without a line the
// extension is added at the end.
int32_t SetMimeLine(const std::string& extension, const std::string& type) {
    std::vector<MimeTypeEntry> file;
    int32_t result = ReadMimeFile(file);
    if (result != RM_OK) return result;
    auto first = std::find_if(file.begin(), file.end(),
                              [&](const MimeTypeEntry& line) { return IsExtension(line, extension); });
    if (first == file.end()) {
        file.push_back(MimeLineOf(extension, type));
    } else {
        *first = MimeLineOf(extension, type);
        file.erase(std::remove_if(first + 1, file.end(),
                                  [&](const MimeTypeEntry& line) { return IsExtension(line, extension); }),
                   file.end());
    }
    return WriteMimeFile(file);
}

int32_t DeleteMimeLines(const std::string& extension) {
    std::vector<MimeTypeEntry> file;
    int32_t result = ReadMimeFile(file);
    if (result != RM_OK) return result;
    file.erase(std::remove_if(file.begin(), file.end(),
                              [&](const MimeTypeEntry& line) { return IsExtension(line, extension); }),
               file.end());
    return WriteMimeFile(file);
}

// One dump line, built field by field.
class DumpLine {
public:
    explicit DumpLine(const std::string& kind) : text("dump " + kind) {}

    DumpLine& Number(const char* name, int64_t value) {
        text += std::string(" ") + name + "=" + std::to_string(value);
        return *this;
    }
    DumpLine& Dword(const char* name, int32_t value) { return Number(name, static_cast<uint32_t>(value)); }
    // A record's text field, up to its NUL or its end.
    template <std::size_t N>
    DumpLine& Text(const char* name, const char (&value)[N]) {
        text += std::string(" ") + name + "=";
        for (std::size_t i = 0; i < N && value[i] != '\0'; ++i) {
            unsigned char byte = static_cast<unsigned char>(value[i]);
            if (byte <= ' ' || byte > '~' || byte == '\\') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                text += escaped;
            } else {
                text += value[i];
            }
        }
        return *this;
    }
    void Say() const { ::Say(text); }

private:
    std::string text;
};

void DumpStatus(int32_t tree) {
    int32_t status = 0;
    int32_t rc = RMGetServerStatus(tree, &status);
    DumpLine("status").Number("tree", tree).Number("rc", rc).Dword("TreeStatus", status).Say();
}

// What this process's reading functions answer, under the registry's value names.
void Dump() {
    ServerProps server;
    std::memset(&server, 0, sizeof server);
    int32_t rc = RMGetServerProps(&server);
    DumpLine("server")
        .Number("rc", rc)
        .Text("AccessLog", server.accessLog)
        .Dword("AccessTime", server.accessTime)
        .Text("DebugLog", server.debugLog)
        .Dword("DebugMask", server.debugMask)
        .Text("ErrorLog", server.errorLog)
        .Text("MIMETypes", server.mimeTypes)
        .Dword("ForceExit", server.forceExit)
        .Dword("NetworkTimeOut", server.networkTimeOut)
        .Dword("ReverseDNS", server.reverseDNS)
        .Say();
    DumpStatus(0);

    MimeTypeEntry fallback;
    std::memset(&fallback, 0, sizeof fallback);
    rc = RMGetDefMIMEType(&fallback);
    DumpLine("default-mime").Number("rc", rc).Text("DefaultMIMEType", fallback.mimeType).Say();

    int32_t total = 0;
    rc = RMGetTreeCount(&total);
    std::vector<int32_t> numbers(static_cast<std::size_t>(total > 0 ? total : 0) + 1);
    int32_t count = 0;
    if (rc == RM_OK) rc = RMGetTreeList(static_cast<int32_t>(numbers.size()), numbers.data(), &count);
    DumpLine("trees").Number("rc", rc).Number("count", count).Say();
    for (int32_t i = 0; i < count; ++i) {
        TreeProps tree;
        std::memset(&tree, 0, sizeof tree);
        rc = RMGetTreeProps(numbers[i], &tree);
        DumpLine("tree")
            .Number("tree", numbers[i])
            .Number("rc", rc)
            .Text("ServerHost", tree.serverHost)
            .Text("HostIP", tree.hostIP)
            .Dword("Port", tree.port)
            .Dword("MaxConnections", tree.maxConnections)
            .Dword("Priority", tree.priority)
            .Dword("AutoStart", tree.autoStart)
            .Dword("PhysicalPathOnError", tree.physicalPathOnError)
            .Text("TreeAdmin", tree.treeAdmin)
            .Text("DocumentRoot", tree.documentRoot)
            .Text("TreeName", tree.treeName)
            .Say();
        DumpStatus(numbers[i]);
    }

    std::vector<MimeTypeEntry> file;
    rc = ReadMimeFile(file);
    DumpLine("mime-table").Number("rc", rc).Number("count", static_cast<int64_t>(file.size())).Say();
    for (const MimeTypeEntry& line : file) {
        DumpLine("mime")
            .Text("Extension", line.extension)
            .Text("Type", line.mimeType)
            .Text("Encoding", line.encoding)
            .Say();
    }
    Say("dumped");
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
        } else if (command == "mime-set") {
            std::string extension, type;
            words >> extension >> type;
            Say("mime " + std::to_string(SetMimeLine(extension, type)));
        } else if (command == "mime-delete") {
            std::string extension;
            words >> extension;
            Say("mime " + std::to_string(DeleteMimeLines(extension)));
        } else if (command == "dump") {
            Dump();
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            Say("unknown " + command);
        }
    }
    RMTermConfig();
    return 0;
}
