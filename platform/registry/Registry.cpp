// The registry calls: keys and values of the hives with the Windows semantics and error
// codes, on top of the hive databases.
#include "platform/registry/Registry.h"

#include "platform/Home.h"
#include "platform/registry/HiveDatabase.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform::reg {

using detail::HiveDatabase;
using detail::Statement;
using detail::Transaction;

// Carries out registry calls as SQL on SQLite hive databases, with open keys represented as
// in-memory handles. A call that touches keys or values goes through Run, which resolves the
// handle to a hive and a row id, locks the hive, begins a transaction, checks that the row still
// exists and then runs the caller's lambda. The lambdas share small helpers that look up, insert,
// count and delete rows. Two process-wide tables, one of handles and one of databases by path,
// have their own mutexes, and neither mutex is held while a lambda runs. A status other than
// ERROR_SUCCESS leaves Run before the commit.
enum class Hive { None, Machine, User };

// What an HKEY points to. A root has predefined set and hive null, because its database is looked
// up at each call; an opened key has predefined None and holds its own reference to the database
// it was opened in.
struct KeyObject {
    Hive predefined = Hive::None;
    std::shared_ptr<HiveDatabase> hive;   // for opened keys
    std::int64_t id = detail::kRootKeyId;
};

namespace {

// The roots never enter the handle table: calls recognise them by address, and RegCloseKey leaves
// them alone.
KeyObject machineRoot{Hive::Machine, nullptr, detail::kRootKeyId};
KeyObject userRoot{Hive::User, nullptr, detail::kRootKeyId};

// Process-wide tables that must outlive every static UniqueKey of the program, so they
// are never destroyed.
template <class T>
class NeverDestroyed {
public:
    // Builds T in place inside the raw bytes. The wrapper has no destructor of its own and its
    // only member is a byte array, so nothing runs T's destructor at exit.
    NeverDestroyed() { ::new (static_cast<void*>(storage)) T(); }
    // std::launder is needed because the array's address is not by itself a pointer to the T that
    // was built in it.
    T& get() { return *std::launder(reinterpret_cast<T*>(storage)); }

private:
    alignas(T) unsigned char storage[sizeof(T)];
};

// The open keys of the process; a handle not listed here is invalid.
struct HandleTable {
    std::mutex mutex;
    // The map key is the address of the object that the entry owns, so erasing an entry
    // invalidates its handle.
    std::unordered_map<KeyObject*, std::unique_ptr<KeyObject>> keys;
};

// One database per hive file, shared by every key of that hive.
struct HiveCache {
    std::mutex mutex;
    // An entry can be null for a moment, between its creation and the construction of the database
    // in HiveFor; both happen under the mutex.
    std::map<std::string, std::shared_ptr<HiveDatabase>> hives;
};

HandleTable& Handles() {
    static NeverDestroyed<HandleTable> table;
    return table.get();
}

HiveCache& Hives() {
    static NeverDestroyed<HiveCache> cache;
    return cache.get();
}

// Works out the path anew at each call, so a changed environment or home takes effect on the next
// use of a root. User id 1000 without an override gives "registry/user-1000.db" below the home.
// Anything other than Hive::User yields the machine file, so callers must not pass Hive::None.
std::string HivePath(Hive hive) {
    if (hive == Hive::User) {
        const char* userHive = std::getenv("PELORIN_USER_HIVE");
        // An override that is set but empty counts as unset.
        if (userHive && *userHive) return userHive;
        return HomeDir() + "/registry/user-" + std::to_string(getuid()) + ".db";
    }
    return HomeDir() + "/registry/machine.db";
}

// Returns the shared database for the hive's current path, creating it on first use. Caching by
// path rather than by Hive keeps the databases of two homes apart; keys opened earlier stay with
// the one they hold.
std::shared_ptr<HiveDatabase> HiveFor(Hive hive) {
    std::string path = HivePath(hive);
    HiveCache& cache = Hives();
    std::lock_guard lock(cache.mutex);
    auto& slot = cache.hives[path];
    // If construction throws, the slot stays null and the next call tries again.
    if (!slot) slot = std::make_shared<HiveDatabase>(path);
    return slot;
}

// Copies of what a handle refers to, taken under the table's lock. Run works from these alone, so
// another thread may close the key meanwhile, and the shared pointer keeps the database alive
// until the call ends.
struct Target {
    std::shared_ptr<HiveDatabase> hive;
    std::int64_t id = 0;
};

// Turns a handle into a database and row id without touching the database. It says nothing about
// whether the row still exists; Run checks that inside the transaction.
LONG Resolve(HKEY key, Target* target) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        // Reading through the pointer is fine here because it equals one of the two static roots.
        target->hive = HiveFor(key->predefined);
        target->id = detail::kRootKeyId;
        return ERROR_SUCCESS;
    }
    HandleTable& table = Handles();
    std::lock_guard lock(table.mutex);
    // The handle is looked up as a plain address before it is dereferenced, so a closed one gives
    // an error rather than a read of freed memory.
    if (table.keys.find(key) == table.keys.end()) return ERROR_INVALID_HANDLE;
    target->hive = key->hive;
    target->id = key->id;
    return ERROR_SUCCESS;
}

// Registers a new open key and returns its address as the handle. Two opens of one key give two
// handles, each of which needs its own RegCloseKey.
HKEY NewHandle(std::shared_ptr<HiveDatabase> hive, std::int64_t id) {
    auto object = std::make_unique<KeyObject>();
    object->hive = std::move(hive);
    object->id = id;
    // The address has to be taken before the move into the table empties object.
    HKEY handle = object.get();
    HandleTable& table = Handles();
    std::lock_guard lock(table.mutex);
    table.keys.emplace(handle, std::move(object));
    return handle;
}

// Counts bytes: 255 pass, 256 do not. An empty name passes, since it names the default value;
// SplitPath rejects empty key components itself.
bool ValidName(std::string_view name) { return name.size() <= MAX_KEY_NAME; }

// The components of a path below a key; null or "" is the key itself. One trailing "\"
// is allowed; an empty or over-long component makes the path invalid.
LONG SplitPath(const char* subKey, std::vector<std::string_view>* parts) {
    parts->clear();
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::string_view rest(subKey);
    // Only one separator is dropped; with two at the end, the second leaves an empty last
    // component, which is refused below.
    if (rest.back() == '\\') rest.remove_suffix(1);
    while (true) {
        std::size_t slash = rest.find('\\');
        // Without a further separator, slash is npos and substr takes all that is left.
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || !ValidName(part)) return ERROR_INVALID_PARAMETER;
        parts->push_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return ERROR_SUCCESS;
}

// Runs body(hive, keyId) in a transaction of the key's hive, after checking that the key
// still exists.
template <class Body>
LONG Run(HKEY key, Transaction::Kind kind, Body&& body) {
    Target target;
    LONG error = Resolve(key, &target);
    if (error != ERROR_SUCCESS) return error;
    HiveDatabase& hive = *target.hive;
    auto lock = hive.Lock();
    error = hive.Ensure();
    if (error != ERROR_SUCCESS) return error;
    Transaction transaction(hive, kind);
    error = transaction.Begin();
    if (error != ERROR_SUCCESS) return error;

    sqlite3_stmt* raw = nullptr;
    error = hive.Prepare("SELECT 1 FROM keys WHERE id = ?1", &raw);
    if (error != ERROR_SUCCESS) return error;
    {
        // The inner block ends this statement before the body runs and before the commit.
        Statement alive(raw);
        alive.BindInt(1, target.id);
        int step = alive.Step(&error);
        // No row means the key went away after the handle was opened. The check shares the body's
        // transaction, so the key cannot vanish between the two through another process.
        if (step == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (step != SQLITE_ROW) return error;
    }
    error = body(hive, target.id, target.hive);
    // ERROR_MORE_DATA still reports sizes from a consistent read; nothing to commit.
    if (error != ERROR_SUCCESS) return error;
    // Reached only when the body succeeded; its own result is then replaced by that of the commit.
    return transaction.Commit();
}

// Prepares a statement and keeps the outcome, as a constructor cannot return one. Callers test
// error first and only then hand raw to a Statement; Query itself does not release it.
class Query {
public:
    Query(HiveDatabase& hive, const char* sql) { error = hive.Prepare(sql, &raw); }
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* raw = nullptr;
};

// Finds a direct child by its folded name, which makes the lookup ignore case. *child is written
// only on success, so a caller may pass the address of the variable that also supplied parent.
LONG FindChild(HiveDatabase& hive, std::int64_t parent, std::string_view name, std::int64_t* child) {
    Query query(hive, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    if (query.error != ERROR_SUCCESS) return query.error;
    Statement statement(query.raw);
    statement.BindInt(1, parent);
    statement.BindText(2, detail::FoldName(name));
    LONG error = ERROR_SUCCESS;
    int step = statement.Step(&error);
    if (step == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (step != SQLITE_ROW) return error;
    *child = statement.ColumnInt(0);
    return ERROR_SUCCESS;
}

// Adds a child row with the name as given and its folded form for lookups. The caller must already
// know that no such child exists. RETURNING delivers the new id from the same statement, so a row,
// not SQLITE_DONE, is the success here.
LONG InsertChild(HiveDatabase& hive, std::int64_t parent, std::string_view name, std::int64_t* child) {
    Query query(hive, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3) RETURNING id");
    if (query.error != ERROR_SUCCESS) return query.error;
    Statement statement(query.raw);
    statement.BindInt(1, parent);
    statement.BindText(2, name);
    statement.BindText(3, detail::FoldName(name));
    LONG error = ERROR_SUCCESS;
    if (statement.Step(&error) != SQLITE_ROW) return error;
    *child = statement.ColumnInt(0);
    return ERROR_SUCCESS;
}

// Follows the components down from a key, one lookup each. No components yield the starting key
// itself; the first missing one ends the walk with ERROR_FILE_NOT_FOUND and leaves *found unset.
LONG Walk(HiveDatabase& hive, std::int64_t from, const std::vector<std::string_view>& parts,
          std::int64_t* found) {
    std::int64_t current = from;
    for (std::string_view part : parts) {
        LONG error = FindChild(hive, current, part, &current);
        if (error != ERROR_SUCCESS) return error;
    }
    *found = current;
    return ERROR_SUCCESS;
}

// Counts direct children only. An aggregate yields one row even for zero children, so any result
// but a row is a failure.
LONG CountChildren(HiveDatabase& hive, std::int64_t key, std::int64_t* count) {
    Query query(hive, "SELECT count(*) FROM keys WHERE parent = ?1");
    if (query.error != ERROR_SUCCESS) return query.error;
    Statement statement(query.raw);
    statement.BindInt(1, key);
    LONG error = ERROR_SUCCESS;
    if (statement.Step(&error) != SQLITE_ROW) return error;
    *count = statement.ColumnInt(0);
    return ERROR_SUCCESS;
}

// Runs a statement that returns no rows and has the key id as its one parameter. Deleting nothing
// still ends in SQLITE_DONE and counts as success.
LONG ExecuteOn(HiveDatabase& hive, const char* sql, std::int64_t key) {
    Query query(hive, sql);
    if (query.error != ERROR_SUCCESS) return query.error;
    Statement statement(query.raw);
    statement.BindInt(1, key);
    LONG error = ERROR_SUCCESS;
    if (statement.Step(&error) != SQLITE_DONE) return error;
    return ERROR_SUCCESS;
}

// Deletes the key's values and everything below it; the key itself too unless keepKey.
LONG DeleteSubtree(HiveDatabase& hive, std::int64_t key, bool keepKey) {
    // Values go first because the recursive query finds the descendants through the key rows; with
    // those gone it could no longer reach the values below. This query starts at the key itself,
    // the next one at its children.
    LONG error = ExecuteOn(hive,
                           "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL"
                           " SELECT keys.id FROM keys JOIN below ON keys.parent = below.id)"
                           " DELETE FROM vals WHERE key IN below",
                           key);
    if (error != ERROR_SUCCESS) return error;
    error = ExecuteOn(hive,
                      "WITH RECURSIVE below(id) AS (SELECT id FROM keys WHERE parent = ?1 UNION ALL"
                      " SELECT keys.id FROM keys JOIN below ON keys.parent = below.id)"
                      " DELETE FROM keys WHERE id IN below",
                      key);
    // With keepKey, error is ERROR_SUCCESS at this point unless the deletion failed, so one return
    // serves both.
    if (error != ERROR_SUCCESS || keepKey) return error;
    return ExecuteOn(hive, "DELETE FROM keys WHERE id = ?1", key);
}

// Copies a name into a caller's buffer of *capacity characters with the NUL.
LONG CopyName(std::string_view name, char* buffer, DWORD* capacity) {
    // The capacity must exceed the length to leave room for the NUL. For "Run", a capacity of 3
    // fails and reports 4, while 4 succeeds and reports 3. On failure the buffer is left
    // untouched.
    if (*capacity <= name.size()) {
        *capacity = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!name.empty()) std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *capacity = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Copies value bytes into a caller's buffer (data null: the size alone).
LONG CopyData(std::string_view bytes, BYTE* data, DWORD* dataLen) {
    if (!dataLen) return ERROR_SUCCESS;
    LONG result = ERROR_SUCCESS;
    if (data) {
        if (*dataLen < bytes.size()) {
            result = ERROR_MORE_DATA;
        } else if (!bytes.empty()) {
            std::memcpy(data, bytes.data(), bytes.size());
        }
    }
    *dataLen = static_cast<DWORD>(bytes.size());
    return result;
}

// Maps null and "" to the same empty name, the default value. The view points into the caller's
// string.
std::string_view ValueName(const char* valueName) {
    return valueName ? std::string_view(valueName) : std::string_view();
}

}  // namespace

// The handles are plain addresses of static objects, fixed before any dynamic initialisation, so
// static initialisers elsewhere can already use them.
HKEY const HKEY_LOCAL_MACHINE = &machineRoot;
HKEY const HKEY_CURRENT_USER = &userRoot;

// Opens an existing key and creates nothing. *result is cleared first, so a bad path or a missing
// key leaves it null. An empty path gives a second, independent handle to the same key, which for
// a root is an ordinary handle that must be closed.
LONG RegOpenKeyEx(HKEY key, const char* subKey, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string_view> parts;
    LONG error = SplitPath(subKey, &parts);
    if (error != ERROR_SUCCESS) return error;
    return Run(key, Transaction::Kind::Read,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>& owner) {
                   std::int64_t found = 0;
                   LONG walked = Walk(hive, id, parts, &found);
                   if (walked != ERROR_SUCCESS) return walked;
                   *result = NewHandle(owner, found);
                   return ERROR_SUCCESS;
               });
}

// Opens the path, creating whatever is missing, in one write transaction: a failure halfway leaves
// none of the new keys behind. The write transaction is taken even if the whole path turns out to
// exist.
LONG RegCreateKeyEx(HKEY key, const char* subKey, HKEY* result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string_view> parts;
    LONG error = SplitPath(subKey, &parts);
    if (error != ERROR_SUCCESS) return error;
    // These three carry the lambda's results out past the commit.
    std::int64_t created = 0;
    bool isNew = false;
    std::shared_ptr<HiveDatabase> hive;
    error = Run(key, Transaction::Kind::Write,
                [&](HiveDatabase& database, std::int64_t id, const std::shared_ptr<HiveDatabase>& owner) {
                    std::int64_t current = id;
                    for (std::string_view part : parts) {
                        // Below a key created in this call nothing can exist yet, so lookups stop
                        // after the first miss. For "A\B\C" with only A present, A and B are
                        // looked up, B is inserted, and C is inserted without a lookup.
                        LONG step = isNew ? ERROR_FILE_NOT_FOUND : FindChild(database, current, part, &current);
                        if (step == ERROR_FILE_NOT_FOUND) {
                            // The failed lookup left current at the parent, which is where the new
                            // key belongs.
                            step = InsertChild(database, current, part, &current);
                            isNew = true;
                        }
                        if (step != ERROR_SUCCESS) return step;
                    }
                    created = current;
                    hive = owner;
                    return ERROR_SUCCESS;
                });
    // The handle exists only once the new keys are committed.
    if (error != ERROR_SUCCESS) return error;
    *result = NewHandle(std::move(hive), created);
    // One new component is enough to report a new key; an empty path creates none and reports an
    // existing one.
    if (disposition) *disposition = isNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Closing a root succeeds and does nothing. Closing an opened key removes it from the table, so
// closing it a second time returns ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    std::unique_ptr<KeyObject> closed;
    {
        HandleTable& table = Handles();
        std::lock_guard lock(table.mutex);
        auto found = table.keys.find(key);
        if (found == table.keys.end()) return ERROR_INVALID_HANDLE;
        // Ownership moves out before the erase, which would otherwise destroy the object while the
        // table is locked.
        closed = std::move(found->second);
        table.keys.erase(found);
    }
    // The hive's last reference may go here, outside the table's lock.
    closed.reset();
    return ERROR_SUCCESS;
}

// Null is refused, while "" means the key itself. The walk, the count of children and the deletion
// share one write transaction, so no other process can add a subkey between the check and the
// deletion.
LONG RegDeleteKey(HKEY key, const char* subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::vector<std::string_view> parts;
    LONG error = SplitPath(subKey, &parts);
    if (error != ERROR_SUCCESS) return error;
    return Run(key, Transaction::Kind::Write,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   std::int64_t doomed = 0;
                   LONG step = Walk(hive, id, parts, &doomed);
                   if (step != ERROR_SUCCESS) return step;
                   // Compares the row id rather than the handle, so it also catches a handle
                   // obtained by opening a root with an empty path.
                   if (doomed == detail::kRootKeyId) return ERROR_ACCESS_DENIED;
                   std::int64_t children = 0;
                   step = CountChildren(hive, doomed, &children);
                   if (step != ERROR_SUCCESS) return step;
                   if (children > 0) return ERROR_ACCESS_DENIED;
                   // There are no children at this point, so this removes just the key's values
                   // and its row. Handles still open on it get ERROR_KEY_DELETED from Run.
                   return DeleteSubtree(hive, doomed, false);
               });
}

// Unlike RegDeleteKey, this accepts null and does not mind subkeys.
LONG RegDeleteTree(HKEY key, const char* subKey) {
    std::vector<std::string_view> parts;
    LONG error = SplitPath(subKey, &parts);
    if (error != ERROR_SUCCESS) return error;
    return Run(key, Transaction::Kind::Write,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   std::int64_t doomed = 0;
                   LONG step = Walk(hive, id, parts, &doomed);
                   if (step != ERROR_SUCCESS) return step;
                   // An empty path keeps the key and only empties it. That also covers a root,
                   // which is why no separate root check is needed here.
                   return DeleteSubtree(hive, doomed, parts.empty());
               });
}

// RETURNING tells a deletion from a miss: a first step that ends at once matched no value and
// becomes ERROR_FILE_NOT_FOUND.
LONG RegDeleteValue(HKEY key, const char* valueName) {
    std::string_view name = ValueName(valueName);
    if (!ValidName(name)) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Write,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   Query query(hive, "DELETE FROM vals WHERE key = ?1 AND fold = ?2 RETURNING id");
                   if (query.error != ERROR_SUCCESS) return query.error;
                   Statement statement(query.raw);
                   statement.BindInt(1, id);
                   statement.BindText(2, detail::FoldName(name));
                   LONG step = ERROR_SUCCESS;
                   int result = statement.Step(&step);
                   if (result == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
                   if (result != SQLITE_ROW) return step;
                   // Run the statement to its end so the deletion completes.
                   while ((result = statement.Step(&step)) == SQLITE_ROW) {
                   }
                   return result == SQLITE_DONE ? ERROR_SUCCESS : step;
               });
}

// Compares handles, so a key opened from a root yields an empty string even if it stands for the
// same row. It only computes the path and opens no database.
std::string HiveFilePath(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return HivePath(Hive::Machine);
    if (root == HKEY_CURRENT_USER) return HivePath(Hive::User);
    return {};
}

// Codes without a case, ERROR_SUCCESS among them, get the general text.
std::string RegistryErrorText(LONG error) {
    const char* text = nullptr;
    switch (error) {
    case ERROR_FILE_NOT_FOUND: text = "not found"; break;
    case ERROR_PATH_NOT_FOUND: text = "the hive's folder cannot be reached"; break;
    case ERROR_TOO_MANY_OPEN_FILES: text = "too many open files"; break;
    case ERROR_ACCESS_DENIED: text = "access denied"; break;
    case ERROR_INVALID_HANDLE: text = "invalid key handle"; break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: text = "out of memory"; break;
    case ERROR_WRITE_PROTECT: text = "the hive is on a read-only file system"; break;
    case ERROR_LOCK_VIOLATION: text = "the hive is locked by another process"; break;
    case ERROR_INVALID_PARAMETER: text = "invalid name or parameter"; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: text = "the disk is full"; break;
    case ERROR_MORE_DATA: text = "more data is available"; break;
    case ERROR_NO_MORE_ITEMS: text = "no more items"; break;
    case ERROR_BADDB: text = "the hive file is not a registry database"; break;
    case ERROR_CANTOPEN: text = "the hive cannot be opened"; break;
    case ERROR_REGISTRY_CORRUPT: text = "the hive is corrupt"; break;
    case ERROR_REGISTRY_IO_FAILED: text = "reading or writing the hive failed"; break;
    case ERROR_KEY_DELETED: text = "the key has been deleted"; break;
    default: text = "registry error"; break;
    }
    return text;
}

// Reports only the dataVersion part of the generation, whereas the enumerations compare the whole
// of it. *count is left alone on failure.
LONG RegQueryChangeCount(HKEY key, std::uint64_t* count) {
    if (!count) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Read,
               [&](HiveDatabase& hive, std::int64_t, const std::shared_ptr<HiveDatabase>&) {
                   detail::HiveGeneration generation;
                   const LONG step = hive.CurrentGeneration(&generation);
                   if (step == ERROR_SUCCESS) *count = static_cast<std::uint64_t>(generation.dataVersion);
                   return step;
               });
}

// Finds the child at a position in folded-name order. An OFFSET query has to step over the rows
// before it, so a full listing by offset would grow with the square of the count. To avoid that,
// the last position is remembered as a cursor in the hive, and the following call continues from
// the name it holds.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLen) {
    if (!name || !nameLen) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Read,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   detail::HiveGeneration generation;
                   LONG step = hive.CurrentGeneration(&generation);
                   if (step != ERROR_SUCCESS) return step;
                   // The next index (or the same again) continues from the last one read.
                   const detail::EnumCursor* cursor = hive.FindCursor(id, false);
                   std::optional<std::string> from;
                   bool same = false;
                   // A cursor counts only while the hive's generation is unchanged, since an added
                   // or deleted key would shift the positions. After index 3, asking for 4 or
                   // again for 3 uses it; asking for 7 falls back to OFFSET 7.
                   if (cursor && cursor->generation == generation &&
                       (cursor->index == index || cursor->index + 1 == index)) {
                       // Copied, because KeepCursor below may replace the entry the pointer refers
                       // to.
                       from = cursor->lastFold;
                       same = cursor->index == index;
                   }
                   // Parameter 2 is the offset without a cursor and the last folded name with one.
                   // The strict comparison moves on to the next key, and >= finds the same one
                   // again. This works because siblings have distinct folded names: RegCreateKeyEx
                   // inserts only where a lookup found none or the parent is new.
                   Query query(hive, !from ? "SELECT name, fold FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2"
                                     : same ? "SELECT name, fold FROM keys WHERE parent = ?1 AND fold >= ?2 ORDER BY fold LIMIT 1"
                                            : "SELECT name, fold FROM keys WHERE parent = ?1 AND fold > ?2 ORDER BY fold LIMIT 1");
                   if (query.error != ERROR_SUCCESS) return query.error;
                   Statement statement(query.raw);
                   statement.BindInt(1, id);
                   if (from) {
                       statement.BindText(2, *from);
                   } else {
                       statement.BindInt(2, index);
                   }
                   int result = statement.Step(&step);
                   if (result == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
                   if (result != SQLITE_ROW) return step;
                   detail::EnumCursor next;
                   next.keyId = id;
                   next.index = index;
                   next.lastFold = std::string(statement.ColumnBytes(1));
                   next.generation = generation;
                   // Stored before the name is copied, so after ERROR_MORE_DATA a retry with a
                   // larger buffer and the same index finds its row through the cursor.
                   hive.KeepCursor(std::move(next));
                   return CopyName(statement.ColumnBytes(0), name, nameLen);
               });
}

// Works like RegEnumKeyEx, but orders by row id, which follows creation, and keeps a separate
// cursor for values. data may be null to learn the size, but data without dataLen is refused
// because its capacity would be unknown.
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLen, DWORD* type, BYTE* data,
                  DWORD* dataLen) {
    if (!name || !nameLen || (data && !dataLen)) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Read,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   detail::HiveGeneration generation;
                   LONG step = hive.CurrentGeneration(&generation);
                   if (step != ERROR_SUCCESS) return step;
                   const detail::EnumCursor* cursor = hive.FindCursor(id, true);
                   std::optional<std::int64_t> from;
                   bool same = false;
                   if (cursor && cursor->generation == generation &&
                       (cursor->index == index || cursor->index + 1 == index)) {
                       from = cursor->lastId;
                       same = cursor->index == index;
                   }
                   Query query(hive, !from ? "SELECT name, type, data, id FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2"
                                     : same ? "SELECT name, type, data, id FROM vals WHERE key = ?1 AND id >= ?2 ORDER BY id LIMIT 1"
                                            : "SELECT name, type, data, id FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1");
                   if (query.error != ERROR_SUCCESS) return query.error;
                   Statement statement(query.raw);
                   statement.BindInt(1, id);
                   // Both meanings of parameter 2 are integers here: the last row id with a
                   // cursor, the offset without.
                   statement.BindInt(2, from ? *from : static_cast<std::int64_t>(index));
                   int result = statement.Step(&step);
                   if (result == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
                   if (result != SQLITE_ROW) return step;
                   detail::EnumCursor next;
                   next.keyId = id;
                   // Marks the cursor as one for values, matching the true passed to FindCursor.
                   next.values = true;
                   next.index = index;
                   next.lastId = statement.ColumnInt(3);
                   next.generation = generation;
                   hive.KeepCursor(std::move(next));
                   if (type) *type = static_cast<DWORD>(statement.ColumnInt(1));
                   LONG nameResult = CopyName(statement.ColumnBytes(0), name, nameLen);
                   // Runs even if the name did not fit, so one failed call reports both needed
                   // sizes and the caller can enlarge both buffers at once. The type has been
                   // stored by then too.
                   LONG dataResult = CopyData(statement.ColumnBytes(2), data, dataLen);
                   return nameResult != ERROR_SUCCESS ? nameResult : dataResult;
               });
}

// Both queries run in one read transaction, so the key and value figures describe the same state.
// Name lengths leave out the NUL, which the capacity passed to the enumeration calls must include.
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
                     DWORD* maxValueNameLen, DWORD* maxValueLen) {
    return Run(key, Transaction::Kind::Read,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   LONG step = ERROR_SUCCESS;
                   {
                       // max over no rows is NULL, and coalesce turns it into 0 for a key without
                       // subkeys.
                       Query query(hive, "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?1");
                       if (query.error != ERROR_SUCCESS) return query.error;
                       Statement statement(query.raw);
                       statement.BindInt(1, id);
                       if (statement.Step(&step) != SQLITE_ROW) return step;
                       if (subKeys) *subKeys = static_cast<DWORD>(statement.ColumnInt(0));
                       if (maxSubKeyLen) *maxSubKeyLen = static_cast<DWORD>(statement.ColumnInt(1));
                   }
                   Query query(hive,
                               "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0)"
                               " FROM vals WHERE key = ?1");
                   if (query.error != ERROR_SUCCESS) return query.error;
                   Statement statement(query.raw);
                   statement.BindInt(1, id);
                   if (statement.Step(&step) != SQLITE_ROW) return step;
                   if (values) *values = static_cast<DWORD>(statement.ColumnInt(0));
                   if (maxValueNameLen) *maxValueNameLen = static_cast<DWORD>(statement.ColumnInt(1));
                   if (maxValueLen) *maxValueLen = static_cast<DWORD>(statement.ColumnInt(2));
                   return ERROR_SUCCESS;
               });
}

// The type is stored even when the data does not fit. A caller that asks for the size and then for
// the data makes two transactions, and the value may change between them unless both run inside
// RegSnapshot.
LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* type, BYTE* data, DWORD* dataLen) {
    if (data && !dataLen) return ERROR_INVALID_PARAMETER;
    std::string_view name = ValueName(valueName);
    if (!ValidName(name)) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Read,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   Query query(hive, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
                   if (query.error != ERROR_SUCCESS) return query.error;
                   Statement statement(query.raw);
                   statement.BindInt(1, id);
                   statement.BindText(2, detail::FoldName(name));
                   LONG step = ERROR_SUCCESS;
                   int result = statement.Step(&step);
                   if (result == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
                   if (result != SQLITE_ROW) return step;
                   if (type) *type = static_cast<DWORD>(statement.ColumnInt(0));
                   return CopyData(statement.ColumnBytes(1), data, dataLen);
               });
}

// Null data is accepted with length 0 and stores an empty value. The type is stored as given,
// without checking it against the data.
LONG RegSetValueEx(HKEY key, const char* valueName, DWORD type, const BYTE* data, DWORD dataLen) {
    if (!data && dataLen > 0) return ERROR_INVALID_PARAMETER;
    std::string_view name = ValueName(valueName);
    if (!ValidName(name)) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Write,
               [&](HiveDatabase& hive, std::int64_t id, const std::shared_ptr<HiveDatabase>&) {
                   // A value set again keeps its place in the order and the case of its name.
                   Query query(hive,
                               "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                               " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
                   // A failure here also covers a hive whose table lacks the unique constraint on
                   // (key, fold) that SQLite requires for this ON CONFLICT clause.
                   if (query.error != ERROR_SUCCESS) return query.error;
                   Statement statement(query.raw);
                   statement.BindInt(1, id);
                   statement.BindText(2, name);
                   statement.BindText(3, detail::FoldName(name));
                   statement.BindInt(4, type);
                   statement.BindBytes(5, data, dataLen);
                   LONG step = ERROR_SUCCESS;
                   if (statement.Step(&step) != SQLITE_DONE) return step;
                   return ERROR_SUCCESS;
               });
}

// Runs body while this thread holds the hive's lock and write transaction. The lambda ignores its
// arguments, because body reaches the hive through its own handles. The key must exist when the
// call starts, or body is not run at all.
LONG RegTransact(HKEY key, const std::function<LONG()>& body) {
    if (!body) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Write,
               [&](HiveDatabase&, std::int64_t, const std::shared_ptr<HiveDatabase>&) { return body(); });
}

// Same as RegTransact but with a read transaction. A status other than ERROR_SUCCESS from body is
// passed on to the caller.
LONG RegSnapshot(HKEY key, const std::function<LONG()>& body) {
    if (!body) return ERROR_INVALID_PARAMETER;
    return Run(key, Transaction::Kind::Read,
               [&](HiveDatabase&, std::int64_t, const std::shared_ptr<HiveDatabase>&) { return body(); });
}

// Empties the cache, so the next use of a root creates a new database object. Keys still open keep
// theirs alive until they are closed.
void RegCloseHives() {
    HiveCache& cache = Hives();
    std::map<std::string, std::shared_ptr<HiveDatabase>> closing;
    {
        std::lock_guard lock(cache.mutex);
        // Only the swap happens under the lock. The databases are released when closing goes out
        // of scope, after the mutex is free, so other threads do not wait for them to close.
        closing.swap(cache.hives);
    }
}

}  // namespace platform::reg
