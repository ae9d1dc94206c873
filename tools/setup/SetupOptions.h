// The command line of pelorin-setup, parsed into what to install and where.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace setup {

enum class InstallKind { Application, Service };

// One --tree ADDRESS:PORT:DOCROOT as given; the document root is resolved later.
struct TreeSpec {
    std::string address;       // dotted IPv4 address, canonical form
    int port = 0;              // 1 to 65535
    std::string documentRoot;  // as given, possibly relative
};

struct SetupOptions {
    std::string home;                 // as given, possibly relative
    InstallKind kind = InstallKind::Application;
    std::vector<TreeSpec> trees;      // empty: the default tree
    bool force = false;
    bool help = false;                // --help: print the usage and do nothing else
};

// Either options or the text of what is wrong with the command line.
struct ParseResult {
    std::optional<SetupOptions> options;
    std::string error;
};

inline constexpr std::string_view kUsage =
    "usage: pelorin-setup --home DIR [--service | --application] "
    "[--tree ADDRESS:PORT:DOCROOT]... [--force]";

// Parses the arguments after the program name. Options take their value as the next
// argument or after "=" (--home=DIR).
ParseResult ParseSetupArguments(std::span<const std::string> args);

// Parses ADDRESS:PORT:DOCROOT. The document root is everything after the second colon,
// so it may hold colons of its own. Returns the parsed tree, or nothing with error set.
std::optional<TreeSpec> ParseTreeSpec(std::string_view text, std::string& error);

}  // namespace setup
