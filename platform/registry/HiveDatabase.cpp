// One registry hive as an SQLite database: the connection, its cached statements, its
// transactions and the translation of SQLite results into Win32 error codes.
#include "platform/registry/HiveDatabase.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace platform::reg::detail {

namespace {

// Marks the file as a hive of this registry ("PLRG").
constexpr int kApplicationId = 0x504C5247;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  fold BLOB NOT NULL,"
    "  UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  key INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  fold BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, fold));"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, x'', x'');"
    "PRAGMA application_id = 1347179079;";
static_assert(kApplicationId == 1347179079);

LONG Win32FromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_OUTOFMEMORY;
    default: return ERROR_CANTOPEN;
    }
}

}  // namespace

int BusyTimeoutMs() {
    const char* text = std::getenv("PELORIN_REGISTRY_BUSY_MS");
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        long value = std::strtol(text, &end, 10);
        if (errno == 0 && end && *end == '\0' && value >= 0 && value <= 600000) {
            return static_cast<int>(value);
        }
    }
    return kDefaultBusyTimeoutMs;
}

LONG Win32FromSqlite(int result, int systemErrno) {
    switch (result & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_LOCK_VIOLATION;
    case SQLITE_READONLY: return systemErrno == EROFS ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED;
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN: return Win32FromErrno(systemErrno);
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_IOERR:
        switch (systemErrno) {
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        default: return ERROR_REGISTRY_IO_FAILED;
        }
    case SQLITE_CORRUPT: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOTADB: return ERROR_BADDB;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    default: return ERROR_REGISTRY_IO_FAILED;
    }
}

std::string FoldName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

void Statement::BindBytes(int index, const void* data, std::size_t size) {
    // A zero-length blob, not NULL: the columns are NOT NULL and "" is a real name.
    if (size == 0) {
        sqlite3_bind_zeroblob(statement, index, 0);
    } else {
        sqlite3_bind_blob64(statement, index, data, size, SQLITE_TRANSIENT);
    }
}

int Statement::Step(LONG* error) {
    int result = sqlite3_step(statement);
    if (result == SQLITE_ROW || result == SQLITE_DONE) return result;
    *error = Win32FromSqlite(sqlite3_extended_errcode(db), sqlite3_system_errno(db));
    if (*error == ERROR_SUCCESS) *error = ERROR_REGISTRY_IO_FAILED;
    return result;
}

std::string_view Statement::ColumnBytes(int column) const {
    const void* data = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

HiveDatabase::~HiveDatabase() {
    // A connection inherited through fork belongs to the parent: leave it alone.
    if (ownerPid != 0 && ownerPid != getpid()) Abandon();
    statements.clear();
}

void HiveDatabase::Abandon() {
    // Closing would finalize, checkpoint and unlock on behalf of the process that opened
    // the connection; in a forked child the handles are dropped without that.
    for (auto& entry : statements) static_cast<void>(entry.second.release());
    statements.clear();
    static_cast<void>(db.release());
}

LONG HiveDatabase::Ensure() {
    if (db && ownerPid == getpid()) return ERROR_SUCCESS;
    if (db) Abandon();
    cursors.clear();
    LONG result = Open();
    if (result != ERROR_SUCCESS) {
        statements.clear();
        db.reset();
    }
    return result;
}

LONG HiveDatabase::Open() {
    namespace fs = std::filesystem;
    fs::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return Win32FromErrno(ec.value());
    }
    // The owner and the group pelorin may use the hive, no other account.
    if (::access(path.c_str(), F_OK) != 0) {
        UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
        if (!created && errno != EEXIST) return Win32FromErrno(errno);
    }

    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
    UniqueDatabase opened(raw);
    if (result != SQLITE_OK) {
        return opened ? Win32FromSqlite(sqlite3_extended_errcode(opened.get()),
                                        sqlite3_system_errno(opened.get()))
                      : ERROR_OUTOFMEMORY;
    }
    sqlite3_extended_result_codes(opened.get(), 1);
    int busyMs = BusyTimeoutMs();
    sqlite3_busy_timeout(opened.get(), busyMs);
    db = std::move(opened);
    ownerPid = getpid();
    statements.clear();

    bool readOnly = sqlite3_db_readonly(db.get(), "main") == 1;
    // The -wal and -shm files stay when the last connection closes: a process that may
    // only read the hive (and cannot create files beside it) can open it all the same.
    int persistWal = 1;
    sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persistWal);
    if (!readOnly) {
        // Switching to WAL needs the database to itself for a moment; another process
        // opening the same new hive may hold it, and this pragma does not wait by itself.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
        for (;;) {
            result = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if ((result & 0xFF) != SQLITE_BUSY && (result & 0xFF) != SQLITE_LOCKED) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (result != SQLITE_OK) {
            return Win32FromSqlite(sqlite3_extended_errcode(db.get()), sqlite3_system_errno(db.get()));
        }
    }
    // Every committed write reaches the disk before the call returns; the kept journal
    // is cut back after checkpoints.
    result = sqlite3_exec(db.get(), "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=1048576", nullptr,
                          nullptr, nullptr);
    if (result != SQLITE_OK) {
        return Win32FromSqlite(sqlite3_extended_errcode(db.get()), sqlite3_system_errno(db.get()));
    }

    sqlite3_stmt* check = nullptr;
    LONG error = Prepare(
        "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals', 'vals_order')),"
        " (SELECT application_id FROM pragma_application_id)",
        &check);
    if (error != ERROR_SUCCESS) return error;
    std::int64_t tables = 0;
    std::int64_t applicationId = 0;
    {
        Statement statement(check);
        if (statement.Step(&error) != SQLITE_ROW) return error;
        tables = statement.ColumnInt(0);
        applicationId = statement.ColumnInt(1);
    }
    if (tables == 3 && applicationId == kApplicationId) return ERROR_SUCCESS;
    // Some other database, or a hive half made by hand: not ours to change.
    if (applicationId != 0 && applicationId != kApplicationId) return ERROR_BADDB;
    if (tables != 0 && applicationId != kApplicationId) return ERROR_BADDB;
    // A hive of ours that lacks an index still reads; the next writer adds it.
    if (readOnly) return applicationId == kApplicationId && tables >= 2 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    return CreateSchema();
}

LONG HiveDatabase::CreateSchema() {
    LONG error = Execute("BEGIN IMMEDIATE");
    if (error != ERROR_SUCCESS) return error;
    int result = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        error = Win32FromSqlite(sqlite3_extended_errcode(db.get()), sqlite3_system_errno(db.get()));
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return error;
    }
    error = Execute("COMMIT");
    if (error != ERROR_SUCCESS) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
}

LONG HiveDatabase::Prepare(const char* sql, sqlite3_stmt** out) {
    auto found = statements.find(sql);
    if (found != statements.end()) {
        *out = found->second.get();
        return ERROR_SUCCESS;
    }
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    UniqueStatement statement(raw);
    if (result != SQLITE_OK) {
        LONG error = Win32FromSqlite(sqlite3_extended_errcode(db.get()), sqlite3_system_errno(db.get()));
        return error == ERROR_SUCCESS ? ERROR_REGISTRY_IO_FAILED : error;
    }
    *out = statement.get();
    statements.emplace(sql, std::move(statement));
    return ERROR_SUCCESS;
}

LONG HiveDatabase::Execute(const char* sql) {
    sqlite3_stmt* raw = nullptr;
    LONG error = Prepare(sql, &raw);
    if (error != ERROR_SUCCESS) return error;
    Statement statement(raw);
    if (statement.Step(&error) == SQLITE_DONE || error == ERROR_SUCCESS) return ERROR_SUCCESS;
    return error;
}

Transaction::~Transaction() {
    if (!active) return;
    if (nested) {
        if (kind == Kind::Write) {
            hive.Execute("ROLLBACK TO reg_call");
            hive.Execute("RELEASE reg_call");
        }
    } else {
        hive.Execute("ROLLBACK");
    }
    --hive.transactionDepth;
}

LONG HiveDatabase::CurrentGeneration(HiveGeneration* out) {
    sqlite3_stmt* raw = nullptr;
    LONG error = Prepare("PRAGMA data_version", &raw);
    if (error != ERROR_SUCCESS) return error;
    Statement statement(raw);
    if (statement.Step(&error) != SQLITE_ROW) return error;
    out->dataVersion = statement.ColumnInt(0);
    out->localWrites = localWrites;
    return ERROR_SUCCESS;
}

const EnumCursor* HiveDatabase::FindCursor(std::int64_t keyId, bool values) const {
    for (const EnumCursor& cursor : cursors) {
        if (cursor.keyId == keyId && cursor.values == values) return &cursor;
    }
    return nullptr;
}

void HiveDatabase::KeepCursor(EnumCursor cursor) {
    for (EnumCursor& kept : cursors) {
        if (kept.keyId == cursor.keyId && kept.values == cursor.values) {
            kept = std::move(cursor);
            return;
        }
    }
    // A handful of enumerations run at once (a key's values, its subkeys, their parents').
    if (cursors.size() >= 16) cursors.erase(cursors.begin());
    cursors.push_back(std::move(cursor));
}

LONG Transaction::Begin() {
    nested = hive.transactionDepth > 0;
    if (kind == Kind::Write) hive.NoteWrite();
    LONG error = ERROR_SUCCESS;
    if (nested) {
        if (kind == Kind::Write) error = hive.Execute("SAVEPOINT reg_call");
    } else {
        error = hive.Execute(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    if (error != ERROR_SUCCESS) return error;
    active = true;
    ++hive.transactionDepth;
    return ERROR_SUCCESS;
}

LONG Transaction::Commit() {
    LONG error = ERROR_SUCCESS;
    if (nested) {
        if (kind == Kind::Write) error = hive.Execute("RELEASE reg_call");
    } else {
        error = hive.Execute("COMMIT");
    }
    if (error != ERROR_SUCCESS) return error;  // the destructor rolls back
    active = false;
    --hive.transactionDepth;
    return ERROR_SUCCESS;
}

}  // namespace platform::reg::detail
