// The initial contents of an installation's root key, built as a KeyImage.
#include "tools/setup/InitialConfig.h"

#include "cfgmate/cfgmate.h"

namespace setup {
namespace {

// Builds the registry content of a new installation in memory, as a KeyImage that other code
// writes out. MakeTreeConfig turns each TreeSpec into a TreeConfig with its names filled in,
// CheckFieldLimits tests the texts of the finished InstallConfig, and BuildRootKey turns that into
// the key tree, with AddTree adding one numbered key for each document tree. BuildRootKey does not
// check lengths itself, so the limits have to be tested before it is called. Nothing here reads or
// changes the registry.
constexpr const char* kServiceStartCommand = "systemctl start pelorin.service";

// One default display option of a tree's listings.
struct DisplayOption {
    const char* name;
    // Stored as the DWORD "Visible"; in the table below it is 0 for the title spacer alone.
    std::uint32_t visible;
    const char* icon;          // file name in the icons folder
    const char* description;
};

// The four reserved entries first, as the Control Center writes them for a new tree,
// then the common file types.
constexpr DisplayOption kDefaultOptions[] = {
    {"<Parent Dir>", 1, "BACK.GIF", ""},
    {"<Sub Dir>", 1, "MENU.GIF", ""},
    {"<Default File>", 1, "PLAIN.GIF", ""},
    {"<Title Spacer>", 0, "DBLANK.GIF", ""},
    {"*.html", 1, "LAYOUT.GIF", "HTML document"},
    {"*.htm", 1, "LAYOUT.GIF", "HTML document"},
    {"*.txt", 1, "TEXT.GIF", "Text file"},
    {"*.md", 1, "TEXT.GIF", "Markdown text"},
    {"*.csv", 1, "TEXT.GIF", "Comma-separated values"},
    {"*.log", 1, "TEXT.GIF", "Log file"},
    {"*.css", 1, "SCRIPT.GIF", "Style sheet"},
    {"*.js", 1, "SCRIPT.GIF", "JavaScript"},
    {"*.json", 1, "SCRIPT.GIF", "JSON data"},
    {"*.xml", 1, "SCRIPT.GIF", "XML document"},
    {"*.sh", 1, "SCRIPT.GIF", "Shell script"},
    {"*.cgi", 1, "SCRIPT.GIF", "CGI program"},
    {"*.gif", 1, "IMAGE.GIF", "GIF image"},
    {"*.png", 1, "IMAGE.GIF", "PNG image"},
    {"*.jpg", 1, "IMAGE.GIF", "JPEG image"},
    {"*.jpeg", 1, "IMAGE.GIF", "JPEG image"},
    {"*.webp", 1, "IMAGE.GIF", "WebP image"},
    {"*.avif", 1, "IMAGE.GIF", "AVIF image"},
    {"*.svg", 1, "IMAGE.GIF", "SVG image"},
    {"*.ico", 1, "IMAGE.GIF", "Icon"},
    {"*.mp3", 1, "SOUND.GIF", "MP3 audio"},
    {"*.ogg", 1, "SOUND.GIF", "Ogg audio"},
    {"*.wav", 1, "SOUND.GIF", "WAV audio"},
    {"*.flac", 1, "SOUND.GIF", "FLAC audio"},
    {"*.m4a", 1, "SOUND.GIF", "MPEG-4 audio"},
    {"*.mp4", 1, "MOVIE.GIF", "MPEG-4 video"},
    {"*.webm", 1, "MOVIE.GIF", "WebM video"},
    {"*.mov", 1, "MOVIE.GIF", "QuickTime video"},
    {"*.mkv", 1, "MOVIE.GIF", "Matroska video"},
    {"*.avi", 1, "MOVIE.GIF", "AVI video"},
    {"*.zip", 1, "ARCHIVE.GIF", "ZIP archive"},
    {"*.gz", 1, "ARCHIVE.GIF", "gzip archive"},
    {"*.tgz", 1, "ARCHIVE.GIF", "Compressed tar archive"},
    {"*.tar", 1, "ARCHIVE.GIF", "tar archive"},
    {"*.tar.gz", 1, "ARCHIVE.GIF", "Compressed tar archive"},
    {"*.tar.bz2", 1, "ARCHIVE.GIF", "Compressed tar archive"},
    {"*.tar.xz", 1, "ARCHIVE.GIF", "Compressed tar archive"},
    {"*.bz2", 1, "ARCHIVE.GIF", "bzip2 archive"},
    {"*.xz", 1, "ARCHIVE.GIF", "xz archive"},
    {"*.7z", 1, "ARCHIVE.GIF", "7-Zip archive"},
    {"*.pdf", 1, "DOCUMENT.GIF", "PDF document"},
    {"*.doc", 1, "DOCUMENT.GIF", "Word document"},
    {"*.docx", 1, "DOCUMENT.GIF", "Word document"},
    {"*.odt", 1, "DOCUMENT.GIF", "OpenDocument text"},
    {"*.exe", 1, "BINARY.GIF", "Program"},
    {"*.bin", 1, "BINARY.GIF", "Binary file"},
    {"*.iso", 1, "BINARY.GIF", "Disc image"},
};

// "TEXT.GIF" becomes "/icons/TEXT.GIF". The path starts with the alias that AddTree registers for
// the icons folder, so both have to use kIconsAlias.
std::string IconUrl(const char* file) { return std::string(kIconsAlias) + "/" + file; }

// An alias is stored twice: as the value named by its type on the key of its URL path
// below "/", and as an entry "<url>/<type>" of the tree's Alias index.
void AddAlias(KeyImage& rootDirectory, std::vector<std::string>& aliasIndex, const char* url,
              const char* typeName, const std::string& destination) {
    // Walks down from the root directory key, one URL component at a time, making the keys that
    // are not there yet. The pointer stays good while keys are added because subkeys live in a
    // list.
    KeyImage* key = &rootDirectory;
    std::string_view rest(url);
    while (!rest.empty()) {
        // Slashes are dropped one by one, so leading, doubled or trailing ones never produce a key
        // with an empty name.
        if (rest.front() == '/') {
            rest.remove_prefix(1);
            continue;
        }
        const auto slash = rest.find('/');
        const std::string component(rest.substr(0, slash));
        // AddKey appends without looking for a key of the same name. Searching first lets "/a/b"
        // and "/a/c" share the key "a" instead of making it twice.
        KeyImage* existing = key->FindKey(component);
        key = existing ? existing : &key->AddKey(component);
        // The rest keeps its leading slash for the next turn: "/a/b" yields "a" and leaves "/b".
        // Without a further slash the rest becomes empty and the loop ends.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // For a URL of "/" the loop adds no key, and the value goes on the root directory key itself.
    key->Set(StringValue(typeName, destination));
    std::string entry(url);
    // The separator is added only where the URL lacks one: "/icons" with "Standard" gives
    // "/icons/Standard", and "/" with "CGI" gives "/CGI".
    if (entry.empty() || entry.back() != '/') entry += '/';
    aliasIndex.push_back(entry + typeName);
}

// Adds the key of one tree: its settings as values, then the subkeys for its root directory and
// its listings. Set appends, so the order of the calls below is the order in which the values are
// written.
void AddTree(KeyImage& trees, int treeNumber, const TreeConfig& tree, const HomeLayout& layout) {
    KeyImage& key = trees.AddKey(std::to_string(treeNumber));
    // The order and the forms of the registry manager's tree creation: five strings
    // without their NUL.
    key.Set(DwordValue("Port", static_cast<std::uint32_t>(tree.port)))
        .Set(DwordValue("MaxConnections", 256))
        .Set(DwordValue("Priority", 0))
        .Set(DwordValue("AutoStart", RM_STATUS_RUNNING))
        .Set(DwordValue("PhysicalPathOnError", 0))
        .Set(DwordValue("TreeStatus", RM_STATUS_STOPPED))
        .Set(StringValueWithoutNul("TreeAdmin", tree.treeAdmin))
        .Set(StringValueWithoutNul("DocumentRoot", tree.documentRoot))
        .Set(StringValueWithoutNul("TreeName", tree.treeName))
        .Set(StringValueWithoutNul("HostIP", tree.address))
        .Set(StringValueWithoutNul("ServerHost", tree.serverHost));
    // The name is a single slash, an ordinary key name since key paths are separated by
    // backslashes. The reference is used again for the aliases, after more subkeys have been added
    // to the same parent.
    KeyImage& rootDirectory = key.AddKey("/");

    KeyImage& listing = key.AddKey("<DirListProps>");
    listing.Set(StringValue("DirectoryIndex", "index.html"))
        .Set(DwordValue("AllowDirLists", 1))
        .Set(StringValue("IndexHeader", "header.html"))
        .Set(StringValue("IndexFooter", "footer.html"))
        // The folder the icons are picked from; the "/icons" alias serves it.
        .Set(StringValue("IconsDirectory", layout.iconsDir))
        .Set(DwordValue("IncludeIcons", 1))
        .Set(DwordValue("IconsSelectable", 1))
        .Set(DwordValue("ShowDescs", 1))
        .Set(DwordValue("TitlesFromHTML", 1));
    KeyImage& defaults = listing.AddKey("<DefaultOptions>");
    // Each option becomes a subkey named by its pattern, in table order.
    for (const DisplayOption& option : kDefaultOptions) {
        defaults.AddKey(option.name)
            .Set(DwordValue("Visible", option.visible))
            .Set(StringValue("Icon", IconUrl(option.icon)))
            .Set(StringValue("Description", option.description));
    }

    // Collects the index entries while AddAlias stores the aliases themselves, so the two records
    // of an alias cannot drift apart.
    std::vector<std::string> aliasIndex;
    AddAlias(rootDirectory, aliasIndex, kIconsAlias, "Standard", layout.iconsDir);
    AddAlias(rootDirectory, aliasIndex, kCgiAlias, "CGI", layout.cgiBinDir);
    // MultiStringValue turns the list into bytes at once, so this has to follow the last AddAlias;
    // a later entry would be left out of the index. Here the index holds "/icons/Standard" and
    // "/cgi-bin/CGI".
    key.Set(MultiStringValue("Alias", aliasIndex));
}

}  // namespace

std::string RootKeyPath(InstallKind kind) {
    return kind == InstallKind::Service ? "SYSTEM\\CurrentControlSet\\Services\\Pelorin"
                                        : "SOFTWARE\\Tarnvale\\Pelorin";
}

TreeSpec DefaultTreeSpec(const HomeLayout& layout) {
    return TreeSpec{"127.0.0.1", 8080, layout.htdocsDir};
}

// Only the address and the port come from spec. The document root and the host name are taken from
// their own parameters, so the caller can pass them in their final form.
TreeConfig MakeTreeConfig(const TreeSpec& spec, const std::string& documentRoot,
                          const std::string& serverHost, const HomeLayout& layout) {
    TreeConfig tree;
    tree.address = spec.address;
    tree.port = spec.port;
    tree.documentRoot = documentRoot;
    tree.serverHost = serverHost;
    tree.treeAdmin = "webmaster@" + serverHost;
    tree.treeName = documentRoot == layout.htdocsDir
                        ? std::string("Sample site")
                        : "Site on " + spec.address + ":" + std::to_string(spec.port);
    return tree;
}

std::string CheckFieldLimits(const InstallConfig& config) {
    struct Field {
        const char* what;
        // Points into the InstallConfig being checked, so nothing is copied; the list does not
        // outlive the call.
        const std::string* text;
        std::size_t limit;
    };
    // The layout's paths and the program path occur once for the installation; the texts of each
    // tree are added after them.
    std::vector<Field> fields = {
        {"the access log path", &config.layout.accessLog, kMaxStringLength},
        {"the error log path", &config.layout.errorLog, kMaxStringLength},
        {"the debug log path", &config.layout.debugLog, kMaxStringLength},
        {"the MIME type file path", &config.layout.mimeTypesFile, kMaxStringLength},
        {"the icons folder path", &config.layout.iconsDir, kMaxStringLength},
        {"the cgi-bin folder path", &config.layout.cgiBinDir, kMaxStringLength},
        {"the server program path", &config.imagePath, kMaxStringLength},
    };
    for (const TreeConfig& tree : config.trees) {
        fields.push_back({"a document root", &tree.documentRoot, kMaxStringLength});
        fields.push_back({"a server host name", &tree.serverHost, kMaxStringLength});
        fields.push_back({"a tree administrator address", &tree.treeAdmin, kMaxStringLength});
        fields.push_back({"a tree name", &tree.treeName, kMaxStringLength});
        fields.push_back({"a tree address", &tree.address, kMaxHostIPLength});
    }
    for (const Field& field : fields) {
        // A text of exactly the limit passes: 255 bytes and the NUL fill a char[256]. The size
        // counts bytes, so a UTF-8 letter outside ASCII counts more than once.
        if (field.text->size() > field.limit) {
            return field.what + std::string(" is longer than ") + std::to_string(field.limit) +
                   " characters: " + *field.text;
        }
    }
    return {};
}

KeyImage BuildRootKey(const InstallConfig& config) {
    // The top key carries its whole path as its name, and WriteKeyTree creates it under that name.
    // The keys below it carry one component each.
    KeyImage root{RootKeyPath(config.kind), {}, {}};
    root.Set(StringValue("ServiceStartCommand", kServiceStartCommand));

    // These references are all used after further siblings have been added, which holds only
    // because subkeys is a list; in a vector, adding "Server" could move "DocumentTrees".
    KeyImage& parameters = root.AddKey("Parameters");
    KeyImage& trees = parameters.AddKey("DocumentTrees");
    KeyImage& server = parameters.AddKey("Server");
    const HomeLayout& layout = config.layout;
    server.Set(StringValue("AccessLog", layout.accessLog))
        .Set(DwordValue("AccessTime", 1))
        .Set(StringValue("DebugLog", layout.debugLog))
        .Set(DwordValue("DebugMask", 0))
        .Set(StringValue("ErrorLog", layout.errorLog))
        .Set(DwordValue("ForceExit", 0))
        .Set(StringValue("MIMETypes", layout.mimeTypesFile))
        .Set(DwordValue("NetworkTimeOut", 60))
        .Set(DwordValue("ReverseDNS", 0))
        // The operating settings the Control Center does not show, at the server's own
        // defaults (ServerRunProps in cfgmate.h), so that an export names them.
        .Set(DwordValue("StopTimeOut", 5))
        .Set(DwordValue("AccessLogFormat", 0))
        .Set(DwordValue("HeadTimeOut", 20))
        .Set(DwordValue("MaxAddressConnections", 64))
        .Set(DwordValue("KeepAliveTimeOut", RM_KEEP_ALIVE_TIME_OUT_DEFAULT))
        .Set(DwordValue("TreeStatus", RM_STATUS_STOPPED))
        .Set(StringValue("DefaultIconDir", layout.iconsDir))
        .Set(StringValue("DefaultMIMEType", "text/plain"))
        .Set(StringValue("ImagePath", config.imagePath));

    // Trees are numbered from 1 in the order of config.trees, so two trees become the keys "1" and
    // "2". Without trees the "DocumentTrees" key is still made, but stays empty.
    int treeNumber = 1;
    for (const TreeConfig& tree : config.trees) AddTree(trees, treeNumber++, tree, layout);
    return root;
}

}  // namespace setup
