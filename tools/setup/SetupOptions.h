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

// What --help prints: the usage, then the alias types a tree's URL paths may be given
// (the value names on the path's key, as pelorin-reg sets them).
inline constexpr std::string_view kHelpAliasTypes =
    "alias types (a value on the key DocumentTrees\\N\\/\\PATH, its data the destination, and\n"
    "an entry PATH/TYPE in the tree's Alias index):\n"
    "  Standard  another folder, or an absolute URL to send the client to\n"
    "  CGI       DOS CGI programs: variables in the environment, reply in OUTPUT_FILE\n"
    "  WinCGI    Windows CGI programs: a profile file, a content and an output file\n"
    "  StdCGI    CGI/1.1 programs: body on standard input, reply on standard output\n"
    "  Image     image map files\n"
    "for example:\n"
    "  pelorin-reg add 'HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\1\\/\\bin' "
    "/v StdCGI /d /srv/cgi /f\n"
    "  pelorin-reg add 'HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\1' "
    "/v Alias /t REG_MULTI_SZ /d '/icons/Standard\\0/cgi-bin/CGI\\0/bin/StdCGI' /f";

// Parses the arguments after the program name. Options take their value as the next
// argument or after "=" (--home=DIR).
ParseResult ParseSetupArguments(std::span<const std::string> args);

// Parses ADDRESS:PORT:DOCROOT. The document root is everything after the second colon,
// so it may hold colons of its own. Returns the parsed tree, or nothing with error set.
std::optional<TreeSpec> ParseTreeSpec(std::string_view text, std::string& error);

}  // namespace setup
