// The command line of pelorin-setup, parsed into what to install and where.
#include "tools/setup/SetupOptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace setup {
namespace {

bool HasControlCharacter(std::string_view text) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as 0xC3 would be
    // negative, count as below 0x20, and be refused.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The dotted form that inet_ntop gives back, so "127.000.0.1" or "1.2.3" are refused
// rather than read in some surprising way.
bool IsCanonicalIPv4(const std::string& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &parsed, text, sizeof text)) return false;
    // Accepting one spelling per address also lets ParseSetupArguments find two trees on the same
    // address by comparing strings.
    return address == text;
}

}  // namespace

std::optional<TreeSpec> ParseTreeSpec(std::string_view text, std::string& error) {
    const std::string quoted = "bad --tree \"" + std::string(text) + "\": ";
    const auto firstColon = text.find(':');
    const auto secondColon =
        firstColon == std::string_view::npos ? std::string_view::npos : text.find(':', firstColon + 1);
    if (secondColon == std::string_view::npos) {
        error = quoted + "expected ADDRESS:PORT:DOCROOT";
        return std::nullopt;
    }
    TreeSpec spec;
    spec.address = std::string(text.substr(0, firstColon));
    const std::string_view portText = text.substr(firstColon + 1, secondColon - firstColon - 1);
    spec.documentRoot = std::string(text.substr(secondColon + 1));

    if (!IsCanonicalIPv4(spec.address)) {
        error = quoted + "ADDRESS must be a dotted IPv4 address such as 127.0.0.1";
        return std::nullopt;
    }
    // 0.0.0.0 is "All local hostnames": the tree answers on every address.
    if (spec.address == "255.255.255.255") {
        error = quoted + "ADDRESS must be the address of one interface or 0.0.0.0, not " + spec.address;
        return std::nullopt;
    }
    int port = 0;
    const auto [end, status] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is not a digit, so "80x" is caught by the end
    // test. It skips no spaces and takes no plus sign, and a number too large for int sets status.
    if (portText.empty() || status != std::errc() || end != portText.data() + portText.size() ||
        port < 1 || port > 65535) {
        error = quoted + "PORT must be a number from 1 to 65535";
        return std::nullopt;
    }
    spec.port = port;
    if (spec.documentRoot.empty()) {
        error = quoted + "DOCROOT is empty";
        return std::nullopt;
    }
    if (HasControlCharacter(spec.documentRoot)) {
        error = quoted + "DOCROOT holds a control character";
        return std::nullopt;
    }
    return spec;
}

// Stops at the first problem and returns with options still unset; they are filled in only at the
// very end, so the caller can test options alone to tell success from failure.
ParseResult ParseSetupArguments(std::span<const std::string> args) {
    ParseResult result;
    SetupOptions options;
    bool kindGiven = false;
    bool homeGiven = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        if (name.starts_with("--")) {
            if (const auto equals = name.find('='); equals != std::string::npos) {
                inlineValue = name.substr(equals + 1);
                name.resize(equals);
            }
        }
        // Takes the option's value from "=..." or the next argument.
        auto value = [&](std::string& out) -> bool {
            // A value after "=" is taken as it stands, so "--home=--force" does name a folder
            // "--force".
            if (inlineValue) {
                out = *inlineValue;
                return true;
            }
            // "--home --force" is a forgotten value, not a home named "--force".
            if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
                result.error = name + " needs a value";
                return false;
            }
            // Moves i past the value, or the loop would read it again as an argument of its own.
            out = args[++i];
            return true;
        };
        auto noValue = [&]() -> bool {
            if (!inlineValue) return true;
            result.error = name + " takes no value";
            return false;
        };

        if (name == "--home") {
            if (homeGiven) {
                result.error = "--home given twice";
                return result;
            }
            if (!value(options.home)) return result;
            // Reached by "--home=" as well as by an empty next argument.
            if (options.home.empty()) {
                result.error = "--home is empty";
                return result;
            }
            if (HasControlCharacter(options.home)) {
                result.error = "--home holds a control character";
                return result;
            }
            homeGiven = true;
        } else if (name == "--service" || name == "--application") {
            if (!noValue()) return result;
            const InstallKind kind = name == "--service" ? InstallKind::Service : InstallKind::Application;
            // kindGiven is needed because options.kind starts as Application: without it a lone
            // --service would seem to contradict the default. Giving the same kind twice is
            // allowed.
            if (kindGiven && kind != options.kind) {
                result.error = "--service and --application exclude each other";
                return result;
            }
            options.kind = kind;
            kindGiven = true;
        } else if (name == "--tree") {
            std::string text;
            if (!value(text)) return result;
            // The error goes straight into result, so a failed parse can return result as it is.
            auto spec = ParseTreeSpec(text, result.error);
            if (!spec) return result;
            for (const TreeSpec& earlier : options.trees) {
                if (earlier.address == spec->address && earlier.port == spec->port) {
                    result.error = "two trees on " + spec->address + ":" + std::to_string(spec->port);
                    return result;
                }
            }
            options.trees.push_back(std::move(*spec));
        } else if (name == "--force") {
            if (!noValue()) return result;
            options.force = true;
        } else if (name == "--help" || name == "-h") {
            // Does not end the loop, so "--help --bogus" is still refused for the unknown
            // argument.
            options.help = true;
        } else {
            // Quotes the argument as given and not name, which has lost its "=..." part by now.
            result.error = "unknown argument \"" + args[i] + "\"";
            return result;
        }
    }
    // Can only be checked after the loop, since --home may stand anywhere among the arguments.
    if (!options.help && !homeGiven) {
        result.error = "--home DIR is required";
        return result;
    }
    result.options = std::move(options);
    return result;
}

}  // namespace setup
