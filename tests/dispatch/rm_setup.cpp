// Sets up a test home's aliases, users, groups, permissions, listing settings and MIME
// lines through the registry manager, as the Control Center would. Reads one command a
// line from stdin, fields separated by tabs, and prints "ok" or "failed RESULT" for each;
// ends with status 1 after the first failure.
//
//   alias TREE TYPE URL DESTINATION           RMSetAlias (TYPE 1 to 5)
//   user TREE NAME PASSWORD                   RMAddUser, hashed
//   userhash TREE NAME HASH                   RMAddUser, the hash stored as given
//   group TREE NAME MEMBER...                 RMAddGroup
//   users TREE DIR ENTRY...                   RMSetUsrGrpPermList, allowAll 0;
//                                             ENTRY is u:NAME or g:NAME
//   hosts TREE DIR ALLOWALL HOST...           RMSetHostPermList
//   index TREE NAME                           DirectoryIndex of RMSetDirListProps
//   mime EXTENSION TYPE [ENCODING]            a line after the others, so it wins
//   defaulttype TYPE                          RMSetDefMIMEType
//   reversedns 0|1                            ReverseDNS of RMSetServerProps
#include "cfgmate/cfgmate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

int Run(const std::vector<std::string>& f) {
    const std::string& command = f[0];
    auto tree = [&] { return static_cast<int32_t>(std::atoi(f.at(1).c_str())); };
    if (command == "alias") {
        AliasEntry alias{};
        alias.type = std::atoi(f.at(2).c_str());
        Put(alias.url, f.at(3));
        Put(alias.destination, f.at(4));
        return RMSetAlias(tree(), &alias);
    }
    if (command == "user") {
        UserEntry user{};
        Put(user.name, f.at(2));
        Put(user.password, f.at(3));
        return RMAddUser(tree(), 1, &user);
    }
    if (command == "userhash") {
        UserEntry user{};
        Put(user.name, f.at(2));
        Put(user.password, f.at(3));
        return RMAddUser(tree(), 0, &user);
    }
    if (command == "group") {
        std::vector<UserEntry> members(f.size() - 3);
        for (std::size_t i = 3; i < f.size(); ++i) Put(members[i - 3].name, f[i]);
        uint32_t count = static_cast<uint32_t>(members.size());
        return RMAddGroup(tree(), f.at(2).c_str(), &count, members.data());
    }
    if (command == "users") {
        std::vector<UsrGrpPermEntry> entries;
        for (std::size_t i = 3; i < f.size(); ++i) {
            UsrGrpPermEntry entry{};
            entry.isUser = f[i].rfind("u:", 0) == 0 ? 1 : 0;
            Put(entry.name, f[i].substr(2));
            entries.push_back(entry);
        }
        return RMSetUsrGrpPermList(tree(), f.at(2).c_str(), 0,
                                   static_cast<uint32_t>(entries.size()), entries.data());
    }
    if (command == "hosts") {
        std::vector<HostPermEntry> entries;
        for (std::size_t i = 4; i < f.size(); ++i) {
            HostPermEntry entry{};
            Put(entry.host, f[i]);
            entries.push_back(entry);
        }
        return RMSetHostPermList(tree(), f.at(2).c_str(), std::atoi(f.at(3).c_str()),
                                 static_cast<uint32_t>(entries.size()), entries.data());
    }
    if (command == "index") {
        DirListProps props{};
        int32_t result = RMGetDirListProps(tree(), &props);
        if (result != RM_OK) return result;
        Put(props.directoryIndex, f.size() > 2 ? f[2] : std::string());
        return RMSetDirListProps(tree(), &props);
    }
    if (command == "mime") {
        uint32_t count = 0;
        int32_t total = 0;
        RMGetExtMIMETypeCount(&total);
        std::vector<MimeTypeEntry> lines(static_cast<std::size_t>(total) + 1);
        int32_t result = RMGetExtMIMETypeList(static_cast<uint32_t>(total), lines.data(), &count);
        if (result != RM_OK) return result;
        // The list comes in reverse file order: turn it back and add the new line last.
        std::vector<MimeTypeEntry> file(lines.rbegin() + 1, lines.rend());
        MimeTypeEntry added{};
        Put(added.extension, f.at(1));
        Put(added.mimeType, f.at(2));
        Put(added.encoding, f.size() > 3 ? f[3] : std::string());
        file.push_back(added);
        return RMSetExtMIMETypeList(static_cast<uint32_t>(file.size()), file.data(), &count);
    }
    if (command == "reversedns") {
        ServerProps props{};
        int32_t result = RMGetServerProps(&props);
        if (result != RM_OK) return result;
        props.reverseDNS = std::atoi(f.at(1).c_str());
        return RMSetServerProps(&props);
    }
    if (command == "defaulttype") {
        MimeTypeEntry entry{};
        Put(entry.mimeType, f.at(1));
        return RMSetDefMIMEType(&entry);
    }
    return -1;
}

}  // namespace

int main() {
    const int32_t attached = RMInitConfig(RM_ROLE_CONTROL_CENTER, RM_INSTALL_APPLICATION, 0, nullptr);
    if (attached != RM_OK) {
        std::printf("failed %d\n", attached);
        return 1;
    }
    int status = 0;
    std::string line;
    while (status == 0 && std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> fields = Split(line);
        int result = -1;
        try {
            result = Run(fields);
        } catch (const std::exception&) {
            result = -1;
        }
        if (result == RM_OK) {
            std::printf("ok\n");
        } else {
            std::printf("failed %d: %s\n", result, line.c_str());
            status = 1;
        }
        std::fflush(stdout);
    }
    RMTermConfig();
    return status;
}
