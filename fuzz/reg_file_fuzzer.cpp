// Fuzzes the REGEDIT4 reader of pelorin-reg's import. A file is taken whole or refused
// with a line of the file named; every key and value name taken keeps to the registry's
// limits; what was taken, written out again by the export's own writer, reads back as the
// same keys and values with the same bytes.
#include "fuzz/FuzzSupport.h"
#include "platform/registry/Registry.h"
#include "tools/reg/RegFile.h"

#include <algorithm>
#include <string>

namespace {

using fuzz::Require;
using namespace regtool;

void CheckNames(const RegDocument& document) {
    for (const KeySection& section : document.sections) {
        std::string_view rest = section.key.subPath;
        while (!rest.empty()) {
            const std::size_t slash = rest.find('\\');
            const std::string_view part = rest.substr(0, slash);
            Require(!part.empty(), "a key name with an empty component", section.key.subPath);
            Require(part.size() <= platform::reg::MAX_KEY_NAME, "a key name component over the limit");
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
            Require(!rest.empty(), "a key name that ends in a backslash", section.key.subPath);
        }
        Require(!(section.remove && section.key.subPath.empty()), "a hive's root would be deleted");
        Require(!section.remove || section.values.empty(), "values in a section that deletes its key");
        for (const ValueEntry& value : section.values) {
            Require(value.name.size() <= platform::reg::MAX_KEY_NAME, "a value name over the limit");
        }
    }
}

// The document in the export's own form; false when a key name cannot be written.
bool WriteDocument(const RegDocument& document, std::string& file) {
    file = FileOpening();
    for (const KeySection& section : document.sections) {
        std::string header;
        const std::string name = (section.remove ? "-" : "") + section.key.Full();
        if (!FormatSectionHeader(name, &header)) return false;
        file += header + "\n";
        for (const ValueEntry& value : section.values) {
            if (value.remove) {
                file += (value.name.empty() ? std::string("@") : QuoteString(value.name)) + "=-\n";
            } else {
                file += FormatValue(value.name, value.type, value.data);
            }
        }
        file += "\n";
    }
    return true;
}

void RequireSameDocument(const RegDocument& a, const RegDocument& b, const char* what) {
    Require(a.sections.size() == b.sections.size(), what, "number of keys");
    for (std::size_t i = 0; i < a.sections.size(); ++i) {
        const KeySection& x = a.sections[i];
        const KeySection& y = b.sections[i];
        Require(x.key.root == y.key.root && x.key.subPath == y.key.subPath && x.remove == y.remove, what,
                x.key.Full() + " | " + y.key.Full());
        Require(x.values.size() == y.values.size(), what, x.key.Full());
        for (std::size_t v = 0; v < x.values.size(); ++v) {
            const ValueEntry& p = x.values[v];
            const ValueEntry& q = y.values[v];
            Require(p.name == q.name && p.remove == q.remove, what, p.name);
            if (!p.remove) Require(p.type == q.type && p.data == q.data, what, p.name + " = " + p.data);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RegDocument document;
    ParseError error;
    const bool taken = ParseRegFile(text, &document, &error);

    // A file saved with CR LF line ends imports as the same file with LF ones.
    RegDocument crlf;
    ParseError crlfError;
    Require(ParseRegFile(fuzz::WithCrLf(text), &crlf, &crlfError) == taken, "CR LF line ends change whether a file imports",
            taken ? crlfError.message : error.message);
    if (taken) {
        RequireSameDocument(document, crlf, "a file imports otherwise with CR LF line ends");
    } else {
        Require(crlfError.line == error.line, "CR LF line ends move the error to another line", crlfError.message);
    }

    if (!taken) {
        const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
        Require(error.line >= 1 && error.line <= lines, "the error names no line of the file", error.message);
        Require(!error.message.empty(), "a refused file without a reason");
        return 0;
    }
    CheckNames(document);

    std::string written;
    if (!WriteDocument(document, written)) return 0;
    RegDocument again;
    ParseError againError;
    Require(ParseRegFile(written, &again, &againError), "an exported file does not import",
            "line " + std::to_string(againError.line) + ": " + againError.message);
    RequireSameDocument(document, again, "an exported file imports as other keys or values");
    return 0;
}
