// Server properties and the status of the server and of each tree.
#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/Export.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/cfgmate.h"

namespace cfgmate {

namespace reg = platform::reg;

namespace {

// Reads and writes the values under the server's configuration key, and the TreeStatus value of
// the server or of one tree. Reads look the key up through a CacheReader. Writes open the key
// itself, store the value, close the key, and then announce the change with BroadcastChange and
// BroadcastNotice. The exported functions at the end check their pointers and do the work inside
// Guarded. The two property getters and GetServerStatus take a missing key as RM_OK, so a caller
// can't tell from the code alone that anything was read.
constexpr const char* ServerKeyPath = "Parameters\\Server";

// The text of a record's field of N bytes: at most N - 1 characters.
template <std::size_t N>
std::string_view RecordText(const char (&field)[N]) {
    // N comes from the array itself, so a field of 256 bytes gives a limit of 255. Passing a plain
    // pointer would not compile, which keeps the limit tied to the real field.
    return FieldText(field, N - 1);
}

// Tree 0 stands for the server itself, so its status lies beside the server properties; any other
// number is left to TreeKeyPath, whose error code goes back to the caller.
std::int32_t StatusKeyPath(std::int32_t tree, std::string& path) {
    if (tree == 0) {
        path = ServerKeyPath;
        return RM_OK;
    }
    return TreeKeyPath(tree, path);
}

std::int32_t GetServerProps(ServerProps& props) {
    CacheReader reader;
    const CacheKey* key = reader.Find(ServerKeyPath);
    // Without the key the record stays as the caller passed it, so it should be initialised
    // beforehand.
    if (!key) return RM_OK;
    std::int32_t result = RM_OK;
    // A failed field only sets the result; the reads after it still run. RM_ERR_TREE_CORRUPT
    // therefore means that at least one field failed, not that the rest are unfilled.
    auto text = [&](const char* name, char* field, std::size_t size) {
        if (!CacheString(FindCacheValue(key, name), field, size)) result = RM_ERR_TREE_CORRUPT;
    };
    auto number = [&](const char* name, std::int32_t& field) {
        if (!CacheDword(FindCacheValue(key, name), field)) result = RM_ERR_TREE_CORRUPT;
    };
    text("AccessLog", props.accessLog, sizeof props.accessLog);
    number("AccessTime", props.accessTime);
    text("DebugLog", props.debugLog, sizeof props.debugLog);
    number("DebugMask", props.debugMask);
    text("MIMETypes", props.mimeTypes, sizeof props.mimeTypes);
    text("ErrorLog", props.errorLog, sizeof props.errorLog);
    number("ForceExit", props.forceExit);
    number("NetworkTimeOut", props.networkTimeOut);
    number("ReverseDNS", props.reverseDNS);
    return result;
}

std::int32_t GetServerRunProps(ServerRunProps& props) {
    // The defaults go in before the lookup, so they hold when the whole key is missing as well as
    // when a single value is.
    props.stopTimeOut = RM_STOP_TIME_OUT_DEFAULT;
    props.accessLogFormat = RM_ACCESS_LOG_OWN;
    props.headTimeOut = RM_HEAD_TIME_OUT_DEFAULT;
    props.maxAddressConnections = RM_MAX_ADDRESS_CONNECTIONS_DEFAULT;
    props.keepAliveTimeOut = RM_KEEP_ALIVE_TIME_OUT_DEFAULT;
    CacheReader reader;
    const CacheKey* key = reader.Find(ServerKeyPath);
    if (!key) return RM_OK;
    std::int32_t result = RM_OK;
    auto number = [&](const char* name, std::int32_t& field) {
        const CacheValue* value = FindCacheValue(key, name);
        if (value == nullptr) return;   // the default stays
        // A value that is present but can't be read as a number is an error, unlike an absent one:
        // no StopTimeOut gives the default and RM_OK, an unreadable one gives RM_ERR_TREE_CORRUPT.
        if (!CacheDword(value, field)) result = RM_ERR_TREE_CORRUPT;
    };
    number("StopTimeOut", props.stopTimeOut);
    number("AccessLogFormat", props.accessLogFormat);
    number("HeadTimeOut", props.headTimeOut);
    number("MaxAddressConnections", props.maxAddressConnections);
    number("KeepAliveTimeOut", props.keepAliveTimeOut);
    return result;
}

std::int32_t SetServerProps(const ServerProps& props) {
    UniqueKey key;
    if (OpenConfigKey(ServerKeyPath, key) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
    std::int32_t result = RM_OK;
    // Returns whether the chain below may go on. Because && stops at the first false, a failed
    // write skips the values after it, while those before it stay written and announced. If
    // DebugLog fails, AccessLog and AccessTime are already stored.
    auto written = [&](const char* name, LONG rc) {
        if (rc != platform::ERROR_SUCCESS) {
            result = rc;
            return false;
        }
        BroadcastChange(RM_VALUE_SET, std::string(ServerKeyPath) + "\\" + name);
        return true;
    };
    (void)(written("AccessLog", SetConfigString(key.get(), "AccessLog", RecordText(props.accessLog))) &&
           written("AccessTime", SetConfigDword(key.get(), "AccessTime", props.accessTime)) &&
           written("DebugLog", SetConfigString(key.get(), "DebugLog", RecordText(props.debugLog))) &&
           written("DebugMask", SetConfigDword(key.get(), "DebugMask", props.debugMask)) &&
           written("ErrorLog", SetConfigString(key.get(), "ErrorLog", RecordText(props.errorLog))) &&
           written("ForceExit", SetConfigDword(key.get(), "ForceExit", props.forceExit)) &&
           written("MIMETypes", SetConfigString(key.get(), "MIMETypes", RecordText(props.mimeTypes))) &&
           written("NetworkTimeOut", SetConfigDword(key.get(), "NetworkTimeOut", props.networkTimeOut)) &&
           written("ReverseDNS", SetConfigDword(key.get(), "ReverseDNS", props.reverseDNS)));
    key.reset();
    // Sent after a failed write too, since some of the values may have changed by then.
    BroadcastNotice(RM_SRV_PROPS_CHG, 0);
    return result;
}

std::int32_t GetServerStatus(std::int32_t tree, std::int32_t& status) {
    std::string path;
    std::int32_t rc = StatusKeyPath(tree, path);
    if (rc != RM_OK) return rc;
    CacheReader reader;
    const CacheKey* key = reader.Find(path);
    // No key leaves status untouched and still returns RM_OK.
    if (!key) return RM_OK;
    // Read into a local first, so that status changes only when the value was read.
    std::int32_t value = 0;
    if (!CacheDword(FindCacheValue(key, "TreeStatus"), value)) return RM_ERR_TREE_CORRUPT;
    status = value;
    return RM_OK;
}

std::int32_t SetServerStatus(std::int32_t tree, std::int32_t status) {
    std::string path;
    std::int32_t rc = StatusKeyPath(tree, path);
    if (rc != RM_OK) return rc;
    {
        // The block closes the key before the broadcasts, so it isn't held open while others are
        // told.
        UniqueKey key;
        HKEY root = RootConfigKey();
        if (!root) return platform::ERROR_INVALID_HANDLE;
        LONG opened = reg::RegOpenKeyEx(root, path.c_str(), key.out());
        if (opened != platform::ERROR_SUCCESS) return opened;
        LONG written = SetConfigDword(key.get(), "TreeStatus", status);
        if (written != platform::ERROR_SUCCESS) return written;
    }
    // The new status is already stored here: an error from this broadcast skips the notice but
    // doesn't undo the write.
    rc = BroadcastChange(RM_VALUE_CHANGED, path + "\\TreeStatus");
    if (rc != RM_OK) return rc;
    BroadcastNotice(RM_STATUS_CHG, tree);
    return RM_OK;
}

}  // namespace

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

int32_t RMGetServerProps(ServerProps* props) {
    if (!props) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetServerProps(*props); });
}

// Reads one number by name. Here a missing key or value is reported as RM_ERR_PATH_NOT_FOUND, so
// the caller can tell an absent setting from one that isn't a number.
int32_t RMGetServerSetting(const char* name, int32_t* value) {
    if (!name || !value) return RM_ERR_BAD_PARAMETER;
    return Guarded([&]() -> std::int32_t {
        CacheReader reader;
        const CacheKey* key = reader.Find(ServerKeyPath);
        const CacheValue* found = key ? FindCacheValue(key, name) : nullptr;
        if (!found) return RM_ERR_PATH_NOT_FOUND;
        return CacheDword(found, *value) ? RM_OK : RM_ERR_TREE_CORRUPT;
    });
}

int32_t RMSetServerProps(const ServerProps* props) {
    if (!props) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return SetServerProps(*props); });
}

int32_t RMGetServerRunProps(ServerRunProps* props) {
    if (!props) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetServerRunProps(*props); });
}

int32_t RMGetServerStatus(int32_t tree, int32_t* status) {
    if (!status) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetServerStatus(tree, *status); });
}

int32_t RMSetServerStatus(int32_t tree, int32_t status) {
    return Guarded([&] { return SetServerStatus(tree, status); });
}

}  // extern "C"
