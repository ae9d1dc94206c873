// pelorin-setup as a function: the command line in, the report and the exit code out.
#include "tools/setup/Setup.h"

#include "platform/registry/Registry.h"
#include "tools/setup/HomeFiles.h"
#include "tools/setup/HomeLayout.h"
#include "tools/setup/InitialConfig.h"
#include "tools/setup/RegistryInstall.h"
#include "tools/setup/RegistryTree.h"
#include "tools/setup/SetupData.h"
#include "tools/setup/SetupOptions.h"
#include "tools/setup/UnitFile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

namespace setup {
namespace {

using platform::reg::HKEY_LOCAL_MACHINE;

constexpr const char* kProgram = "pelorin-setup";
constexpr const char* kMachineRoot = "HKEY_LOCAL_MACHINE";

// The folder of this program's own executable, from /proc/self/exe.
std::optional<std::string> OwnFolder(std::string& error) {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a longer path short without an error and adds no terminator. A result that
    // fills all 4096 bytes cannot be told from a cut one, so it is refused as too long.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        error = std::string("cannot find this program's own path in /proc/self/exe: ") +
                (length < 0 ? std::strerror(errno) : "too long");
        return std::nullopt;
    }
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    // "/opt/bin/pelorin-setup" gives "/opt/bin". With the executable directly under the root the
    // slash is at 0, and substr would give an empty string, so "/" is returned instead.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::optional<std::string> CurrentFolder(std::string& error) {
    std::vector<char> buffer(4096);
    // Fails when the path with its terminator does not fit the buffer, or when the current folder
    // has been deleted.
    if (!::getcwd(buffer.data(), buffer.size())) {
        error = std::string("cannot read the current folder: ") + std::strerror(errno);
        return std::nullopt;
    }
    return std::string(buffer.data());
}

// The host name of a tree's address: "localhost" for the loopback address, else what
// the resolver says, else the address itself.
std::string HostNameOf(const std::string& address) {
    if (address == "127.0.0.1") return "localhost";
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) return address;
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD turns an address without a name into an error, which leads to the fallback
    // below. A failed lookup therefore never stops the setup.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return address;
    return host;
}

// The words are padded to eight characters so that the report lines up; the "deleted" and "wrote"
// lines of WriteRegistry keep the same column.
const char* OutcomeWord(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Created: return "created ";
        case FileOutcome::Kept: return "kept    ";
        case FileOutcome::Replaced: return "replaced";
    }
    return "";
}

// Counts what the run did to files and folders, for the summary.
struct FileTally {
    // SetupRun::File alone raises these two. A replaced file counts as written, and folders are
    // printed but not counted.
    int written = 0;
    int kept = 0;
};

// Where a data file goes in the home, with its mode; nothing for the unit template.
struct Placement {
    std::string path;
    mode_t mode = 0644;
};

// The prefix is swapped for the folder and the rest of the path is kept: "htdocs/a/b.html" becomes
// htdocsDir + "/a/b.html". No two prefixes can match the same path, so the order of the tests does
// not matter.
std::optional<Placement> PlaceDataFile(std::string_view dataPath, const HomeLayout& layout) {
    auto under = [&](std::string_view prefix, const std::string& folder, mode_t mode) -> std::optional<Placement> {
        if (!dataPath.starts_with(prefix)) return std::nullopt;
        return Placement{folder + "/" + std::string(dataPath.substr(prefix.size())), mode};
    };
    if (auto placed = under("htdocs/", layout.htdocsDir, 0644)) return placed;
    if (auto placed = under("icons/", layout.iconsDir, 0644)) return placed;
    // Scripts need the execute bit to be run as programs; the other data files are only read.
    if (auto placed = under("cgi-bin/", layout.cgiBinDir, 0755)) return placed;
    if (dataPath == "mime.types") return Placement{layout.mimeTypesFile, 0644};
    return std::nullopt;
}

// The state of one run. Folder, File and WriteHome return false with the reason in failure and
// print no error themselves; Run passes that text to Fail. Usage and Fail print the error line and
// return the exit code, so a caller can return their result directly.
class SetupRun {
public:
    SetupRun(std::ostream& out, std::ostream& err) : out(out), err(err) {}

    int Run(std::span<const std::string> args);

private:
    int Usage(const std::string& problem) {
        err << kProgram << ": " << problem << " (" << kUsage << ")\n";
        return kExitUsage;
    }
    int Fail(const std::string& problem) {
        err << kProgram << ": " << problem << "\n";
        return kExitFailed;
    }
    bool Folder(const std::string& path, mode_t mode, bool exactMode);
    bool File(const std::string& path, std::string_view bytes, mode_t mode, bool replace);
    bool WriteHome(const InstallConfig& config);
    int WriteRegistry(const InstallConfig& config, bool replaceExisting);

    std::ostream& out;
    std::ostream& err;
    std::string failure;
    FileTally tally;
    // Both counts stay 0 until InstallKeyTree has succeeded.
    std::size_t keysWritten = 0;
    std::size_t valuesWritten = 0;
};

bool SetupRun::Folder(const std::string& path, mode_t mode, bool exactMode) {
    FileOutcome outcome{};
    if (!MakeFolder(path, mode, exactMode, outcome, failure)) return false;
    out << OutcomeWord(outcome) << " folder " << path << "\n";
    return true;
}

bool SetupRun::File(const std::string& path, std::string_view bytes, mode_t mode, bool replace) {
    FileOutcome outcome{};
    // With replace false an existing file can come back as Kept, which adds "(exists)" to the line
    // and raises the kept count instead of the written one.
    const bool done = replace ? ReplaceFile(path, bytes, mode, outcome, failure)
                              : InstallNewFile(path, bytes, mode, outcome, failure);
    if (!done) return false;
    out << OutcomeWord(outcome) << " file   " << path << (outcome == FileOutcome::Kept ? " (exists)" : "")
        << "\n";
    (outcome == FileOutcome::Kept ? tally.kept : tally.written)++;
    return true;
}

// Makes the folders first, then the files that go into them, then the unit file. It stops at the
// first failure and leaves in place what it has made up to then.
bool SetupRun::WriteHome(const InstallConfig& config) {
    const HomeLayout& layout = config.layout;
    for (const std::string* folder : {&layout.home, &layout.registryDir, &layout.logsDir,
                                      &layout.confDir, &layout.htdocsDir, &layout.iconsDir, &layout.cgiBinDir}) {
        if (!Folder(*folder, 0755, false)) return false;
    }
    // The lock files of the named objects: the owner and the group pelorin make them, as
    // the registry manager does when it makes the folder itself.
    if (!Folder(layout.runDir, 0770, true)) return false;
    // CGI spool files hold request bodies: the server's account alone reads them.
    if (!Folder(layout.spoolDir, 0700, true)) return false;
    // The default htdocs folder was already made above, so a tree that serves it is skipped here
    // and does not get a second report line.
    for (const TreeConfig& tree : config.trees) {
        if (tree.documentRoot != layout.htdocsDir && !Folder(tree.documentRoot, 0755, false)) return false;
    }

    for (const EmbeddedFile& file : EmbeddedFiles()) {
        const auto placement = PlaceDataFile(file.path, layout);
        // The unit template has no place in the home; it is filled in and written below, for a
        // service only.
        if (!placement) continue;
        const std::string parent = placement->path.substr(0, placement->path.rfind('/'));
        FileOutcome outcome{};
        // Calls MakeFolder rather than Folder so that a parent is reported only when it is new.
        // Otherwise twenty icons in one folder would print twenty lines for that folder.
        if (!MakeFolder(parent, 0755, false, outcome, failure)) return false;
        if (outcome == FileOutcome::Created) out << OutcomeWord(outcome) << " folder " << parent << "\n";
        if (!File(placement->path, file.bytes, placement->mode, false)) return false;
    }

    if (config.kind == InstallKind::Service) {
        const EmbeddedFile* unitTemplate = FindEmbeddedFile("pelorin.service.in");
        if (!unitTemplate) {
            failure = "the unit file template is missing from this program";
            return false;
        }
        const std::string unit = BuildUnitFile(unitTemplate->bytes, config.imagePath, layout.home, layout.spoolDir);
        // Replaced even if it exists, unlike the data files: its text is built from this run's
        // executable path and home, and an older unit could name other ones.
        if (!File(layout.unitFile, unit, 0644, true)) return false;
    }
    return true;
}

// Returns an exit code and has already reported its own failure, so Run hands the status on
// without calling Fail again.
int SetupRun::WriteRegistry(const InstallConfig& config, bool replaceExisting) {
    const KeyLocation rootKey{HKEY_LOCAL_MACHINE, kMachineRoot, RootKeyPath(config.kind)};
    // The whole tree is built in memory before InstallKeyTree is called to change the registry.
    const KeyImage image = BuildRootKey(config);
    auto onDeleted = [&](std::size_t keyCount) {
        out << "deleted  key    " << rootKey.Display() << " (the previous installation, " << keyCount
            << " keys)\n";
    };
    // A path ending in "\<DefaultOptions>" lacks the trailing backslash, so it passes the test and
    // prints one line with its number of subkeys. The keys below it contain the whole pattern and
    // print nothing.
    auto onKey = [&](const std::string& path, const KeyImage& key) {
        // The display options are one line for all of them.
        if (path.find("\\<DefaultOptions>\\") != std::string::npos) return;
        out << "wrote    key    " << path << " (";
        if (key.name == "<DefaultOptions>")
            out << key.subkeys.size() << " display options)\n";
        else
            out << key.values.size() << (key.values.size() == 1 ? " value)\n" : " values)\n");
    };
    std::string problem;
    if (!InstallKeyTree(rootKey, image, replaceExisting, onKey, onDeleted, problem)) return Fail(problem);
    // Taken from the image and not counted in onKey, because onKey leaves out the separate display
    // options.
    keysWritten = image.KeyCount();
    valuesWritten = image.ValueCount();
    return kExitOk;
}

// The order matters. Everything that can refuse the arguments or the target comes before
// WriteHome, and the files come before the registry, so a failure in WriteHome leaves the keys of
// an earlier installation as they were.
int SetupRun::Run(std::span<const std::string> args) {
    const ParseResult parsed = ParseSetupArguments(args);
    if (!parsed.options) return Usage(parsed.error);
    const SetupOptions& options = *parsed.options;
    // Must come before any use of options.home, which may be empty here because the parser does
    // not demand --home along with --help.
    if (options.help) {
        out << kUsage << "\n\n" << kHelpAliasTypes << "\n";
        return kExitOk;
    }

    const auto cwd = CurrentFolder(failure);
    if (!cwd) return Fail(failure);
    const auto ownFolder = OwnFolder(failure);
    if (!ownFolder) return Fail(failure);

    InstallConfig config;
    config.kind = options.kind;
    config.layout = MakeHomeLayout(AbsolutePath(options.home, *cwd));
    // The root folder is turned into an empty string first, giving "/pelorin" and not "//pelorin";
    // "/opt/bin" gives "/opt/bin/pelorin".
    config.imagePath = (*ownFolder == "/" ? std::string() : *ownFolder) + "/pelorin";
    std::vector<TreeSpec> trees = options.trees;
    // The default tree is derived from the layout, so the layout has to be set before this.
    if (trees.empty()) trees.push_back(DefaultTreeSpec(config.layout));
    for (const TreeSpec& spec : trees) {
        const std::string documentRoot = AbsolutePath(spec.documentRoot, *cwd);
        config.trees.push_back(MakeTreeConfig(spec, documentRoot, HostNameOf(spec.address), config.layout));
    }
    // Needs the finished config, trees and host names included. An empty string means that
    // everything fits.
    if (const std::string tooLong = CheckFieldLimits(config); !tooLong.empty()) return Usage(tooLong);

    // The registry calls open the hives of the home named by PELORIN_HOME.
    if (::setenv("PELORIN_HOME", config.layout.home.c_str(), 1) != 0)
        return Fail(std::string("cannot set PELORIN_HOME: ") + std::strerror(errno));

    // An installation exists when its root key does. Looking must not create a hive.
    const KeyLocation rootKey{HKEY_LOCAL_MACHINE, kMachineRoot, RootKeyPath(config.kind)};
    bool installed = false;
    struct stat hiveInfo {};
    // Without a hive file there can be no root key, so installed stays false and KeyExists is not
    // called.
    if (::stat(config.layout.machineHive.c_str(), &hiveInfo) == 0) {
        if (RegistryResult looked = KeyExists(rootKey, installed); !looked.ok()) return Fail(looked.Message());
    }
    if (installed && !options.force) {
        return Fail("an installation already exists in " + config.layout.home + " (" + rootKey.Display() +
                    "); nothing was changed; run again with --force to replace it");
    }

    // A file where a folder has to go stops the run before anything is written.
    std::vector<std::string> folders = {config.layout.home};
    for (const TreeConfig& tree : config.trees) folders.push_back(tree.documentRoot);
    for (const std::string& folder : folders) {
        struct stat info {};
        // stat follows links, so a link to a folder is accepted. A path that does not exist passes
        // too, since WriteHome makes it later.
        if (::stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            return Fail(folder + " exists and is not a folder; nothing was written");
    }

    if (!WriteHome(config)) return Fail(failure);
    // Passes installed and not options.force, so --force on a home without an installation runs as
    // a plain first install.
    if (const int status = WriteRegistry(config, installed); status != kExitOk) return status;

    int treeNumber = 1;
    for (const TreeConfig& tree : config.trees) {
        out << "tree " << treeNumber++ << ": http://" << tree.address << ":" << tree.port << "/ serves "
            << tree.documentRoot << "\n";
    }
    // Printed only after both the files and the registry were written, so this line marks a
    // complete run.
    out << (config.kind == InstallKind::Service ? "service" : "application") << " installation written to "
        << config.layout.home << ": " << keysWritten << " keys, " << valuesWritten << " values, "
        << tally.written << " files written, " << tally.kept << " kept\n";
    return kExitOk;
}

}  // namespace

// Each call starts with a fresh SetupRun and zero counts, but PELORIN_HOME stays set in the
// process after the call returns.
int RunSetup(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    SetupRun run(out, err);
    return run.Run(args);
}

}  // namespace setup
