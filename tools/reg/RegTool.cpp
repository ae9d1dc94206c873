// The commands of pelorin-reg: query, add, delete, export and import of registry keys.
#include "tools/reg/RegTool.h"

#include "platform/FileWrite.h"
#include "platform/UniqueFd.h"
#include "platform/registry/Registry.h"
#include "tools/reg/RegFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace regtool {

namespace {

using namespace platform;
using namespace platform::reg;

// Put before each message that goes through Fail; the usage text is printed without it.
constexpr const char* kProgram = "pelorin-reg: ";

HKEY RootKey(Root root) { return root == Root::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Folds ASCII letters only; other bytes must be equal. StoredPath uses it to find subkeys and
// Query to find a value by name.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// One value as read from the registry. The data holds the raw bytes, NULs included, so its length
// is data.size() and not the length of a C string.
struct Value {
    std::string name;
    DWORD type = 0;
    std::string data;
};

// Every value of a key in its order. A value that grows while it is read is read again.
LONG ReadValues(HKEY key, std::vector<Value>* values) {
    values->clear();
    DWORD maxName = 0, maxData = 0;
    LONG error = RegQueryInfoKey(key, nullptr, nullptr, nullptr, &maxName, &maxData);
    if (error != ERROR_SUCCESS) return error;
    // Sized from the longest name and data the key reports, with one more character for the name's
    // NUL. These are only starting sizes, as the loop below can enlarge them.
    std::string name(maxName + 1, '\0');
    std::string data(maxData, '\0');
    for (DWORD index = 0;;) {
        // The lengths go in as buffer sizes and come back as the lengths found, so they have to be
        // set again before each call.
        DWORD nameLen = static_cast<DWORD>(name.size());
        DWORD dataLen = static_cast<DWORD>(data.size());
        DWORD type = 0;
        error = RegEnumValue(key, index, name.data(), &nameLen, &type, reinterpret_cast<BYTE*>(data.data()), &dataLen);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error == ERROR_MORE_DATA) {
            // Grows the buffers and asks for the same index again, since index only moves on after
            // a value is stored. The name buffer gains at least one character each time, and max
            // keeps either buffer from shrinking when only the other was too small.
            name.resize(std::max<std::size_t>(name.size(), nameLen) + 1);
            data.resize(std::max<std::size_t>(data.size(), dataLen));
            continue;
        }
        if (error != ERROR_SUCCESS) return error;
        // Cuts both to the lengths returned; the buffers are as large as the longest entry and
        // still hold bytes of earlier values.
        values->push_back(Value{name.substr(0, nameLen), type, data.substr(0, dataLen)});
        ++index;
    }
}

// Reads all the names before the caller opens a subkey, so no enumeration is in progress while the
// callers walk down the tree.
LONG ReadSubkeys(HKEY key, std::vector<std::string>* names) {
    names->clear();
    char name[MAX_KEY_NAME + 1];
    for (DWORD index = 0;; ++index) {
        // Reset in every round because the call overwrites it with the length of the name found.
        DWORD nameLen = sizeof name;
        LONG error = RegEnumKeyEx(key, index, name, &nameLen);
        if (error == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) return error;
        names->emplace_back(name, nameLen);
    }
}

// The path below the root with every component in the case it was created with.
LONG StoredPath(Root root, const std::string& subPath, std::string* stored) {
    stored->clear();
    UniqueKey current;
    // An empty path opens the root itself. The walk then has an owned handle to start from, and an
    // empty subPath returns success with an empty *stored.
    LONG opened = RegOpenKeyEx(RootKey(root), "", current.out());
    if (opened != ERROR_SUCCESS) return opened;
    std::string_view rest(subPath);
    while (!rest.empty()) {
        std::size_t slash = rest.find('\\');
        std::string_view part = rest.substr(0, slash);
        std::vector<std::string> names;
        // Goes down one level at a time, because the stored spelling of a component is only found
        // by listing its parent's subkeys. For "software\foo" it lists the root, finds perhaps
        // "SOFTWARE", opens it, and looks for foo there.
        LONG error = ReadSubkeys(current.get(), &names);
        if (error != ERROR_SUCCESS) return error;
        std::optional<std::string> match;
        for (const auto& name : names) {
            if (EqualNoCase(name, part)) match = name;
        }
        if (!match) return ERROR_FILE_NOT_FOUND;
        UniqueKey child;
        error = RegOpenKeyEx(current.get(), match->c_str(), child.out());
        if (error != ERROR_SUCCESS) return error;
        // The child was opened through current, so the old handle may only be let go now that the
        // child is open.
        current = std::move(child);
        if (!stored->empty()) stored->push_back('\\');
        *stored += *match;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return ERROR_SUCCESS;
}

// A type without a name here is shown as its number in hex, so type 12 gives "0xc".
std::string TypeName(DWORD type) {
    switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case 5: return "REG_DWORD_BIG_ENDIAN";
    case 6: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case 8: return "REG_RESOURCE_LIST";
    case 11: return "REG_QWORD";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", type);
        return text;
    }
    }
}

// Two digits for each byte and no separators, the same notation that DataForType reads for
// REG_BINARY.
std::string HexText(std::string_view data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : data) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0xF]);
    }
    return text;
}

// The data column of a listing line.
std::string DataText(DWORD type, std::string_view data) {
    switch (type) {
    case REG_SZ:
    // Shows the text up to the first NUL. Data without a NUL is shown whole, as find then returns
    // npos and substr takes everything.
    case REG_EXPAND_SZ: return std::string(data.substr(0, data.find('\0')));
    case REG_DWORD:
        if (data.size() == 4) {
            DWORD number = 0;
            // The bytes are stored low byte first, so the loop starts at the top one: 10 00 00 00
            // is shown as 0x10. A REG_DWORD of another length is listed as plain hex instead.
            for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(data[i]);
            char text[16];
            std::snprintf(text, sizeof text, "0x%x", number);
            return text;
        }
        return HexText(data);
    case REG_MULTI_SZ: {
        std::string text;
        std::size_t start = 0;
        while (start < data.size()) {
            std::size_t end = data.find('\0', start);
            // The last entry may lack its NUL; it then runs to the end of the data.
            if (end == std::string_view::npos) end = data.size();
            // An empty entry ends the list, so bytes after it are not shown. For "a", NUL, "b",
            // NUL, NUL the loop takes a and b, stops at the last NUL, and the text is a\0b with a
            // visible backslash and zero.
            if (end == start) break;
            if (!text.empty()) text += "\\0";
            text += data.substr(start, end - start);
            start = end + 1;
        }
        return text;
    }
    default: return HexText(data);
    }
}

std::string ListingLine(const Value& value) {
    return "    " + (value.name.empty() ? std::string("(Default)") : value.name) + "    " + TypeName(value.type) +
           "    " + DataText(value.type, value.data) + "\n";
}

// Returns the status it is given, so that a caller can report and leave in one statement.
int Fail(std::ostream& err, const std::string& message, int status) {
    err << kProgram << message << "\n";
    return status;
}

int RegistryFailure(std::ostream& err, const std::string& what, LONG error) {
    return Fail(err, what + ": " + Win32ErrorText(error), kExitFailed);
}

// Gives the missing key its own message; other errors go through RegistryFailure with their system
// text and number.
int KeyFailure(std::ostream& err, const KeyName& key, LONG error) {
    if (error == ERROR_FILE_NOT_FOUND) return Fail(err, key.Full() + ": the key does not exist", kExitFailed);
    return RegistryFailure(err, key.Full(), error);
}

// Options of add, delete and query after the key.
struct Options {
    // Unset and empty are different: unset means that no value was named, while an empty name is
    // the default value.
    std::optional<std::string> valueName;   // /v NAME, or "" for /ve
    bool allValues = false;                 // /va
    std::optional<std::string> type;        // /t
    std::optional<std::string> data;        // /d
    // Two characters, a backslash and a zero, not a NUL. The user types them in /d between the
    // entries of a REG_MULTI_SZ.
    std::string separator = "\\0";          // /s
    bool recursive = false;                 // /s for query
};

// Reads the arguments from index from on. *error must be empty on entry, because the /v branch
// uses it to tell a repeated name from a missing argument.
bool ParseOptions(const std::vector<std::string>& args, std::size_t from, const std::string& command,
                  Options* options, std::string* error) {
    // Takes the argument after an option. It advances the loop's own index, so the argument is not
    // read as an option itself, even if it starts with a slash.
    auto takes = [&](std::size_t& i, std::string* out) {
        if (i + 1 >= args.size()) {
            *error = "option " + args[i] + " needs an argument";
            return false;
        }
        *out = args[++i];
        return true;
    };
    for (std::size_t i = from; i < args.size(); ++i) {
        // Works on a lower-case copy, so /V and /v are the same; the error messages show args[i]
        // as it was typed.
        std::string option = args[i];
        for (char& c : option) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // Lets -v stand for /v. Only the first character is changed, so an option with two dashes
        // is still unknown.
        if (!option.empty() && option[0] == '-') option[0] = '/';
        std::string text;
        if (option == "/v" && command != "export") {
            // With a value name already set, takes is not called and *error is still empty, so the
            // message is written here. If the argument is missing, takes has written its own
            // message, which must be kept.
            if (options->valueName || !takes(i, &text)) {
                if (error->empty()) *error = "give one value name (/v NAME or /ve)";
                return false;
            }
            options->valueName = text;
        } else if (option == "/ve") {
            if (options->valueName) {
                *error = "give one value name (/v NAME or /ve)";
                return false;
            }
            options->valueName = std::string();
        } else if (option == "/va" && command == "delete") {
            options->allValues = true;
        } else if (option == "/t" && command == "add") {
            if (options->type) {
                *error = "give /t once";
                return false;
            }
            if (!takes(i, &text)) return false;
            options->type = text;
        } else if (option == "/d" && command == "add") {
            if (options->data) {
                *error = "give /d once";
                return false;
            }
            if (!takes(i, &text)) return false;
            options->data = text;
        } else if (option == "/s" && command == "add") {
            if (!takes(i, &text)) return false;
            // An empty separator would be found right at the start of the text, and DataForType
            // would refuse the empty entry that results.
            if (text.empty()) {
                *error = "the /s separator must not be empty";
                return false;
            }
            options->separator = text;
        } else if (option == "/s" && command == "query") {
            // The same /s takes an argument for add and none for query, which is why the command
            // is tested along with the option.
            options->recursive = true;
        } else if (option == "/f" && command != "query") {
            // Nothing is ever asked before writing.
        } else {
            *error = "unknown option \"" + args[i] + "\" for " + command;
            return false;
        }
    }
    return true;
}

// The bytes of /d for a type of add.
bool DataForType(const std::string& typeName, const std::string& text, const std::string& separator, DWORD* type,
                 std::string* data, std::string* error) {
    // Type names match in any case. The messages for an unknown type keep the user's spelling.
    std::string upper = typeName;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (upper == "REG_SZ" || upper == "REG_EXPAND_SZ") {
        *type = upper == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
        // The stored string is ended by a NUL, so one inside would cut it short for a reader that
        // stops there.
        if (text.find('\0') != std::string::npos) {
            *error = "string data must not hold a NUL";
            return false;
        }
        *data = text + '\0';
        return true;
    }
    if (upper == "REG_MULTI_SZ") {
        *type = REG_MULTI_SZ;
        data->clear();
        if (!text.empty()) {
            std::size_t start = 0;
            while (true) {
                // With the default separator, a\0b gives "a", NUL, "b", NUL and the closing NUL,
                // five bytes in all.
                std::size_t end = text.find(separator, start);
                std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                // Catches a separator at the start or the end of the text as well as two in a row.
                // After "a\0" one more round runs, with an empty entry.
                if (entry.empty()) {
                    *error = "empty entry in REG_MULTI_SZ data \"" + text + "\" (an empty entry would end the list)";
                    return false;
                }
                *data += entry + '\0';
                if (end == std::string::npos) break;
                start = end + separator.size();
            }
        }
        // The extra NUL closes the list. Empty /d text skips the loop and gives just this one
        // byte.
        data->push_back('\0');
        return true;
    }
    if (upper == "REG_DWORD") {
        *type = REG_DWORD;
        const char* begin = text.c_str();
        // A bare "0x" is too short to count as hex and then fails the decimal check at its x.
        bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        bool digitsOnly = !text.empty();
        // Checks each character first because strtoull would also accept leading blanks and a
        // sign; "-1" would otherwise come back as a huge number. Empty text is refused by the
        // initial value of digitsOnly.
        for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
            bool ok = hex ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0
                          : std::isdigit(static_cast<unsigned char>(text[i])) != 0;
            if (!ok) digitsOnly = false;
        }
        errno = 0;
        char* end = nullptr;
        // The base is given outright, so "010" is ten and not an octal eight. A number too long
        // for 64 bits sets errno, and one such as 4294967296 is caught by the range test.
        unsigned long long number = digitsOnly ? std::strtoull(begin, &end, hex ? 16 : 10) : 0;
        if (!digitsOnly || errno != 0 || number > 0xFFFFFFFFull) {
            *error = "bad REG_DWORD data \"" + text + "\" (a number from 0 to 4294967295, decimal or 0x hex)";
            return false;
        }
        data->assign(4, '\0');
        // Low byte first, as DataText and FormatValue read it: 258 becomes 02 01 00 00.
        for (int i = 0; i < 4; ++i) (*data)[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
        return true;
    }
    if (upper == "REG_BINARY" || upper == "REG_NONE") {
        *type = upper == "REG_BINARY" ? REG_BINARY : REG_NONE;
        data->clear();
        // Two digits make one byte, so "0aff" is 0a ff and an odd count is refused before the loop
        // starts. Empty text is valid and gives no bytes.
        bool valid = text.size() % 2 == 0;
        for (std::size_t i = 0; valid && i < text.size(); i += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                valid = false;
                break;
            }
            // Both characters are known to be hex digits here, so stoi cannot throw.
            data->push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        }
        if (!valid) {
            *error = "bad " + upper + " data \"" + text + "\" (an even number of hex digits)";
            return false;
        }
        return true;
    }
    *error = "unknown type \"" + typeName + "\" (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD or REG_BINARY)";
    return false;
}

// With /v or /ve it prints one value and ignores /s. Otherwise it lists the key, and with /s
// everything below it.
int Query(const KeyName& keyName, const Options& options, std::ostream& out, std::ostream& err) {
    UniqueKey key;
    LONG error = RegOpenKeyEx(RootKey(keyName.root), keyName.subPath.c_str(), key.out());
    if (error != ERROR_SUCCESS) return KeyFailure(err, keyName, error);
    std::string stored;
    // Only the spelling of the heading depends on this, so a failure falls back to the name as it
    // was typed instead of ending the query.
    if (StoredPath(keyName.root, keyName.subPath, &stored) != ERROR_SUCCESS) stored = keyName.subPath;
    KeyName shown{keyName.root, stored};

    if (options.valueName) {
        std::vector<Value> values;
        error = ReadValues(key.get(), &values);
        if (error != ERROR_SUCCESS) return RegistryFailure(err, shown.Full(), error);
        for (const Value& value : values) {
            // /ve leaves an empty name, which matches the default value because that one is stored
            // without a name.
            if (EqualNoCase(value.name, *options.valueName)) {
                out << "\n" << shown.Full() << "\n" << ListingLine(value) << "\n";
                return kExitOk;
            }
        }
        return Fail(err,
                    shown.Full() + ": the value " +
                        (options.valueName->empty() ? std::string("(Default)") : QuoteString(*options.valueName)) +
                        " does not exist",
                    kExitFailed);
    }

    // Collects the whole listing and prints it only after the walk has succeeded, so a failure
    // halfway leaves no partial output.
    std::string listing;
    // Recursion lists each key with its values; otherwise subkeys are named after them.
    auto listKey = [&](auto&& self, HKEY current, const std::string& fullName, bool top) -> LONG {
        std::vector<Value> ownValues;
        LONG failure = ReadValues(current, &ownValues);
        if (failure != ERROR_SUCCESS) return failure;
        listing += "\n" + fullName + "\n";
        for (const Value& value : ownValues) listing += ListingLine(value);
        std::vector<std::string> subkeys;
        failure = ReadSubkeys(current, &subkeys);
        if (failure != ERROR_SUCCESS) return failure;
        if (!options.recursive) {
            if (top && !subkeys.empty()) {
                listing += "\n";
                for (const auto& name : subkeys) listing += fullName + "\\" + name + "\n";
            }
            return ERROR_SUCCESS;
        }
        for (const auto& name : subkeys) {
            // The child handle stays open during the call for its subtree, so the number of open
            // keys grows with the depth of the tree, not with its size.
            UniqueKey child;
            failure = RegOpenKeyEx(current, name.c_str(), child.out());
            if (failure != ERROR_SUCCESS) return failure;
            // The lambda is passed to itself as self because a variable declared with auto cannot
            // be used in its own initializer.
            failure = self(self, child.get(), fullName + "\\" + name, false);
            if (failure != ERROR_SUCCESS) return failure;
        }
        return ERROR_SUCCESS;
    };
    error = RegSnapshot(key.get(), [&] { return listKey(listKey, key.get(), shown.Full(), true); });
    if (error != ERROR_SUCCESS) return RegistryFailure(err, shown.Full(), error);
    out << listing;
    return kExitOk;
}

// Without a value name it only creates the key. With one, /t defaults to REG_SZ and /d to empty
// text, which gives a string of a single NUL; REG_DWORD refuses empty text.
int Add(const KeyName& keyName, const Options& options, std::ostream& err) {
    DWORD type = REG_SZ;
    std::string data;
    bool setsValue = options.valueName.has_value();
    if (!setsValue && (options.type || options.data)) {
        return Fail(err, "/t and /d need a value name: /v NAME, or /ve for the default value", kExitUsage);
    }
    if (setsValue) {
        std::string reason;
        // Type, data and name length are checked before the transaction, so a bad command line
        // returns kExitUsage without touching the registry.
        if (!DataForType(options.type.value_or("REG_SZ"), options.data.value_or(""), options.separator, &type, &data,
                         &reason)) {
            return Fail(err, reason, kExitUsage);
        }
        if (options.valueName->size() > MAX_KEY_NAME) {
            return Fail(err, "value name longer than 255 characters", kExitUsage);
        }
    }
    // The key and its value appear together or not at all.
    LONG error = RegTransact(RootKey(keyName.root), [&] {
        UniqueKey key;
        LONG step = RegCreateKeyEx(RootKey(keyName.root), keyName.subPath.c_str(), key.out(), nullptr);
        // Returning the failed step hands the error to RegTransact. A success with no value to set
        // also ends here.
        if (step != ERROR_SUCCESS || !setsValue) return step;
        return RegSetValueEx(key.get(), options.valueName->c_str(), type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()));
    });
    if (error != ERROR_SUCCESS) return RegistryFailure(err, keyName.Full(), error);
    return kExitOk;
}

// Deletes the key with everything below it if no value option was given, otherwise one value or
// all values of a key that stays.
int Delete(const KeyName& keyName, const Options& options, std::ostream& err) {
    if (!options.valueName && !options.allValues) {
        // An empty subPath would hand the hive's root to RegDeleteTree. ParseRegFile refuses the
        // same thing for import.
        if (keyName.subPath.empty()) return Fail(err, keyName.Full() + ": a hive's root cannot be deleted", kExitUsage);
        LONG error = RegDeleteTree(RootKey(keyName.root), keyName.subPath.c_str());
        if (error != ERROR_SUCCESS) return KeyFailure(err, keyName, error);
        return kExitOk;
    }
    if (options.valueName && options.allValues) return Fail(err, "give either /v NAME, /ve or /va", kExitUsage);
    UniqueKey key;
    LONG error = RegOpenKeyEx(RootKey(keyName.root), keyName.subPath.c_str(), key.out());
    if (error != ERROR_SUCCESS) return KeyFailure(err, keyName, error);
    if (options.allValues) {
        error = RegTransact(key.get(), [&] {
            std::vector<Value> values;
            // Reads all the names before the first deletion, as removing values during an
            // enumeration would shift the indexes and skip some. An error from reading keeps the
            // loop from starting, and the first failed deletion ends it.
            LONG step = ReadValues(key.get(), &values);
            for (std::size_t i = 0; step == ERROR_SUCCESS && i < values.size(); ++i) {
                step = RegDeleteValue(key.get(), values[i].name.c_str());
            }
            return step;
        });
        if (error != ERROR_SUCCESS) return RegistryFailure(err, keyName.Full(), error);
        return kExitOk;
    }
    error = RegDeleteValue(key.get(), options.valueName->c_str());
    // The key is already open at this point, so not found can only mean the value, and the message
    // says so.
    if (error == ERROR_FILE_NOT_FOUND) {
        return Fail(err,
                    keyName.Full() + ": the value " +
                        (options.valueName->empty() ? std::string("(Default)") : QuoteString(*options.valueName)) +
                        " does not exist",
                    kExitFailed);
    }
    if (error != ERROR_SUCCESS) return RegistryFailure(err, keyName.Full(), error);
    return kExitOk;
}

// Writes the file whole or not at all: a temporary file beside it, renamed over it.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    // Mode 0600 whatever was there before: an export may carry password hashes.
    platform::ReplaceOptions options;
    options.mode = 0600;
    options.keepExistingMode = false;
    // The call returns 0 or an errno number, so the text comes from its result and not from the
    // global errno.
    if (const int failure = platform::ReplaceFileAtomically(path, text, options); failure != 0) {
        *error = std::strerror(failure);
        return false;
    }
    return true;
}

// Builds the whole text in memory and writes it at the end, so a registry error leaves an existing
// file as it was.
int Export(const KeyName& keyName, const std::string& file, std::ostream& out, std::ostream& err) {
    UniqueKey key;
    LONG error = RegOpenKeyEx(RootKey(keyName.root), keyName.subPath.c_str(), key.out());
    if (error != ERROR_SUCCESS) return KeyFailure(err, keyName, error);

    std::string text = FileOpening();
    // Names the key that could not be written. The error code alone would not say which key of the
    // tree it was.
    std::string badName;
    auto exportKey = [&](auto&& self, HKEY current, const std::string& fullName) -> LONG {
        std::string header;
        if (!FormatSectionHeader(fullName, &header)) {
            badName = fullName;
            return ERROR_INVALID_PARAMETER;
        }
        // A key is written before its subkeys, each with its full name, so every section in the
        // file stands on its own and a parent comes before its children.
        text += header + "\n";
        std::vector<Value> values;
        LONG failure = ReadValues(current, &values);
        if (failure != ERROR_SUCCESS) return failure;
        for (const Value& value : values) text += FormatValue(value.name, value.type, value.data);
        text += "\n";
        std::vector<std::string> subkeys;
        failure = ReadSubkeys(current, &subkeys);
        if (failure != ERROR_SUCCESS) return failure;
        for (const auto& name : subkeys) {
            UniqueKey child;
            failure = RegOpenKeyEx(current, name.c_str(), child.out());
            if (failure != ERROR_SUCCESS) return failure;
            failure = self(self, child.get(), fullName + "\\" + name);
            if (failure != ERROR_SUCCESS) return failure;
        }
        return ERROR_SUCCESS;
    };
    std::string fullName;
    error = RegSnapshot(key.get(), [&] {
        std::string stored;
        // Unlike in Query, a failure here ends the export, because the stored names go into the
        // file. It runs inside the snapshot call together with the walk below the key.
        LONG step = StoredPath(keyName.root, keyName.subPath, &stored);
        if (step != ERROR_SUCCESS) return step;
        fullName = KeyName{keyName.root, stored}.Full();
        return exportKey(exportKey, key.get(), fullName);
    });
    // Tested before error, which is also set in this case but would only give a general message
    // about a bad parameter.
    if (!badName.empty()) {
        return Fail(err, "\"" + badName + "\": a key name with a line break cannot be exported", kExitFailed);
    }
    if (error != ERROR_SUCCESS) return KeyFailure(err, keyName, error);

    if (file == "-") {
        out << text;
        // Without the flush, a write error could still be waiting in the buffer when the stream is
        // tested, and the export would report success.
        out.flush();
        if (!out) return Fail(err, "standard output: cannot write", kExitFailed);
        return kExitOk;
    }
    std::string reason;
    if (!WriteFileAtomically(file, text, &reason)) return Fail(err, file + ": cannot write: " + reason, kExitFailed);
    return kExitOk;
}

// The whole of a file (or of standard input for "-"); false with errno's text.
bool ReadWhole(const std::string& file, std::istream& in, std::string* text, std::string* error) {
    text->clear();
    if (file == "-") {
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            *error = "cannot read";
            return false;
        }
        return true;
    }
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // If open failed, fstat is not called, so errno still belongs to the call that went wrong.
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        *error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    // Opening a directory for reading succeeds on POSIX systems, so it is refused here by name
    // instead of at the first read.
    if (S_ISDIR(info.st_mode)) {
        *error = std::string("cannot read: ") + std::strerror(EISDIR);
        return false;
    }
    char buffer[65536];
    for (;;) {
        // A read may return less than the buffer holds; only 0 means the end of the file. The text
        // is appended by length, so NUL bytes in the file are kept.
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            *error = std::string("cannot read: ") + std::strerror(errno);
            return false;
        }
        text->append(buffer, static_cast<std::size_t>(n));
    }
}

// Works in three steps: read the whole file, parse all of it, then apply the sections inside
// transactions. Read and parse failures give kExitBadFile, registry failures kExitFailed.
int Import(const std::string& file, std::istream& in, std::ostream& err) {
    std::string text;
    std::string reason;
    if (!ReadWhole(file, in, &text, &reason)) {
        return Fail(err, (file == "-" ? std::string("standard input") : file) + ": " + reason, kExitBadFile);
    }
    std::string shownName = file == "-" ? std::string("(standard input)") : file;

    // Everything is checked before anything is written.
    RegDocument document;
    ParseError parseError;
    if (!ParseRegFile(text, &document, &parseError)) {
        return Fail(err, shownName + ":" + std::to_string(parseError.line) + ": " + parseError.message, kExitBadFile);
    }

    // Finds out which hives the file touches, so that a transaction is opened only for those. A
    // file with just the header touches neither and succeeds without a write.
    bool usesMachine = false, usesUser = false;
    for (const auto& section : document.sections) {
        (section.key.root == Root::Machine ? usesMachine : usesUser) = true;
    }
    std::string failedAt;
    auto apply = [&]() -> LONG {
        // Sections are applied in file order, and this matters: [-key] followed by [key] empties a
        // key and fills it anew, while the other order deletes what was just written.
        for (const auto& section : document.sections) {
            std::string where = shownName + ":" + std::to_string(section.line) + ": " + section.key.Full();
            HKEY root = RootKey(section.key.root);
            if (section.remove) {
                LONG step = RegDeleteTree(root, section.key.subPath.c_str());
                // A key that is already gone is what the file asked for, so it does not count as a
                // failure. Importing the same file twice therefore works.
                if (step != ERROR_SUCCESS && step != ERROR_FILE_NOT_FOUND) {
                    failedAt = where;
                    return step;
                }
                continue;
            }
            // The handle is closed at the end of each round, before a later section may delete the
            // same key.
            UniqueKey key;
            LONG step = RegCreateKeyEx(root, section.key.subPath.c_str(), key.out(), nullptr);
            if (step != ERROR_SUCCESS) {
                failedAt = where;
                return step;
            }
            for (const auto& value : section.values) {
                step = value.remove ? RegDeleteValue(key.get(), value.name.c_str())
                                    : RegSetValueEx(key.get(), value.name.c_str(), value.type,
                                                    reinterpret_cast<const BYTE*>(value.data.data()),
                                                    static_cast<DWORD>(value.data.size()));
                // Deleting a value that does not exist is accepted as well, but the same error
                // from setting a value is still a failure.
                if (step != ERROR_SUCCESS && !(value.remove && step == ERROR_FILE_NOT_FOUND)) {
                    // Points to the value's own line, where the section errors above give the line
                    // of the [key].
                    failedAt = shownName + ":" + std::to_string(value.line) + ": " + section.key.Full();
                    return step;
                }
            }
        }
        return ERROR_SUCCESS;
    };
    // One transaction per hive: a failure leaves both hives as they were.
    LONG error = ERROR_SUCCESS;
    if (usesMachine && usesUser) {
        // apply writes to both roots in file order, so it has to run inside both transactions; it
        // cannot be split by hive without changing that order.
        error = RegTransact(HKEY_LOCAL_MACHINE, [&] { return RegTransact(HKEY_CURRENT_USER, apply); });
    } else if (usesMachine) {
        error = RegTransact(HKEY_LOCAL_MACHINE, apply);
    } else if (usesUser) {
        error = RegTransact(HKEY_CURRENT_USER, apply);
    }
    if (error != ERROR_SUCCESS) {
        // failedAt is empty when the error did not come from one of the steps in apply, and then
        // only the file is named.
        return Fail(err, (failedAt.empty() ? shownName : failedAt) + ": " + Win32ErrorText(error) +
                             "; nothing was imported",
                    kExitFailed);
    }
    return kExitOk;
}

}  // namespace

// Adds the number to the text, so that the code can still be looked up when the wording is
// general.
std::string Win32ErrorText(LONG error) {
    return RegistryErrorText(error) + " (error " + std::to_string(error) + ")";
}

// Printed to the output for help and to the error stream when no command is given. The options
// listed for each command are the ones ParseOptions accepts and have to be changed together with
// it.
std::string UsageText() {
    return "usage: pelorin-reg [--home DIR] COMMAND ...\n"
           "  query KEY [/v NAME | /ve] [/s]\n"
           "  add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/s SEPARATOR] [/f]\n"
           "  delete KEY [/v NAME | /ve | /va] [/f]\n"
           "  export KEY FILE          (FILE - writes to standard output)\n"
           "  import FILE              (FILE - reads standard input)\n"
           "KEY starts with HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or HKCU.\n"
           "TYPE is REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ (entries separated by \\0),\n"
           "REG_DWORD (decimal or 0x hex) or REG_BINARY (hex digits).\n"
           "Exit status: 0 done, 1 failed, 2 bad command line, 3 bad import file.\n";
}

// Expects the command in args[0]. A --home DIR has to be taken out by the caller, as here it would
// be an unknown command.
int RunCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << UsageText();
        return kExitUsage;
    }
    std::string command = args[0];
    // Commands match in any case; this lower-case copy is also what ParseOptions compares with.
    for (char& c : command) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (command == "help" || command == "--help" || command == "-h" || command == "/?") {
        out << UsageText();
        return kExitOk;
    }
    // Handled before the others because its argument is a file and must not go through
    // ParseKeyName.
    if (command == "import") {
        if (args.size() != 2) return Fail(err, "import takes one FILE (- for standard input)", kExitUsage);
        return Import(args[1], in, err);
    }
    if (command != "query" && command != "add" && command != "delete" && command != "export") {
        return Fail(err, "unknown command \"" + args[0] + "\" (query, add, delete, export or import)", kExitUsage);
    }
    if (args.size() < 2) return Fail(err, command + " needs a KEY", kExitUsage);
    KeyName key;
    std::string reason;
    // reason is still empty after a success, which ParseOptions relies on when it is passed the
    // same string below.
    if (!ParseKeyName(args[1], &key, &reason)) return Fail(err, reason, kExitUsage);
    if (command == "export") {
        // Export takes exactly two arguments and no options, so it returns before ParseOptions is
        // reached.
        if (args.size() != 3) return Fail(err, "export takes KEY and FILE (- for standard output)", kExitUsage);
        return Export(key, args[2], out, err);
    }
    Options options;
    if (!ParseOptions(args, 2, command, &options, &reason)) return Fail(err, reason, kExitUsage);
    if (command == "query") return Query(key, options, out, err);
    if (command == "add") return Add(key, options, err);
    // Only delete is left here, since other names were refused above.
    return Delete(key, options, err);
}

}  // namespace regtool
