// One registry hive as an SQLite database: the connection, its cached statements, its
// transactions and the translation of SQLite results into Win32 error codes.
#pragma once

#include "platform/Win32Types.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace platform::reg::detail {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using UniqueDatabase = std::unique_ptr<sqlite3, DatabaseCloser>;
using UniqueStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The id of every hive's root key.
inline constexpr std::int64_t kRootKeyId = 1;

// How long a call waits for a hive that another connection holds locked, unless
// PELORIN_REGISTRY_BUSY_MS says otherwise.
inline constexpr int kDefaultBusyTimeoutMs = 5000;

// The busy time-out in effect: PELORIN_REGISTRY_BUSY_MS when it holds a number, else the
// default.
int BusyTimeoutMs();

// The Win32 code for an SQLite result (primary or extended) and the errno behind it:
// busy or locked after the time-out gives ERROR_LOCK_VIOLATION; a read-only database or a
// permission failure ERROR_ACCESS_DENIED (ERROR_WRITE_PROTECT on a read-only file
// system); a full disk ERROR_DISK_FULL; a damaged file ERROR_REGISTRY_CORRUPT, a file
// that is no database ERROR_BADDB; memory ERROR_OUTOFMEMORY; any other failure
// ERROR_REGISTRY_IO_FAILED.
LONG Win32FromSqlite(int result, int systemErrno);

// Names compare without regard to case: the folded form (ASCII letters upper-cased, as
// the registry compares them) is what the unique indexes and the key order use.
std::string FoldName(std::string_view name);

// A cached prepared statement in use; reset and unbound when it goes out of scope.
class Statement {
public:
    explicit Statement(sqlite3_stmt* statement) : db(sqlite3_db_handle(statement)), statement(statement) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    void BindInt(int index, std::int64_t value) { sqlite3_bind_int64(statement, index, value); }
    void BindBytes(int index, const void* data, std::size_t size);
    void BindText(int index, std::string_view text) { BindBytes(index, text.data(), text.size()); }

    // SQLITE_ROW or SQLITE_DONE, else the failure as a Win32 code in *error.
    int Step(LONG* error);

    std::int64_t ColumnInt(int column) const { return sqlite3_column_int64(statement, column); }
    std::string_view ColumnBytes(int column) const;

private:
    sqlite3* db;
    sqlite3_stmt* statement;
};

// Where an enumeration by index stopped, so that the next index continues from there
// instead of counting from the start: valid while the hive's generation is unchanged.
struct HiveGeneration {
    std::int64_t dataVersion = 0;    // changes when another connection commits
    std::uint64_t localWrites = 0;   // changes when this one begins writing
    bool operator==(const HiveGeneration&) const = default;
};

struct EnumCursor {
    std::int64_t keyId = 0;
    bool values = false;           // values (by id) or subkeys (by folded name)
    std::uint32_t index = 0;
    std::int64_t lastId = 0;       // values: the id at index
    std::string lastFold;          // subkeys: the folded name at index
    HiveGeneration generation;
};

// One hive file. Every call on it runs under Lock(); the connection is opened on first
// use (and again in a child after fork, whose inherited connection must not be used).
class HiveDatabase {
public:
    explicit HiveDatabase(std::string path) : path(std::move(path)) {}
    HiveDatabase(const HiveDatabase&) = delete;
    HiveDatabase& operator=(const HiveDatabase&) = delete;
    ~HiveDatabase();

    const std::string& Path() const { return path; }

    std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex); }

    // Opens the connection when needed (creating the folder, the file and the tables);
    // under Lock().
    LONG Ensure();

    // A cached statement for a constant SQL text; under Lock() after Ensure().
    LONG Prepare(const char* sql, sqlite3_stmt** out);

    // Runs SQL without results (transaction control); under Lock() after Ensure().
    LONG Execute(const char* sql);

    // Nesting depth of open transactions (RegTransact and the calls inside it).
    int transactionDepth = 0;

    // The state the enumeration cursors are valid for; inside a transaction.
    LONG CurrentGeneration(HiveGeneration* out);
    void NoteWrite() { ++localWrites; }
    const EnumCursor* FindCursor(std::int64_t keyId, bool values) const;
    void KeepCursor(EnumCursor cursor);

private:
    LONG Open();
    LONG CreateSchema();
    void Abandon();

    std::string path;
    std::recursive_mutex mutex;
    UniqueDatabase db;
    pid_t ownerPid = 0;
    std::unordered_map<const char*, UniqueStatement> statements;
    std::uint64_t localWrites = 0;
    std::vector<EnumCursor> cursors;
};

// A transaction on a hive, under its lock: BEGIN IMMEDIATE (writes) or BEGIN (reads) at
// the outermost level, a savepoint inside an enclosing transaction. Rolled back unless
// committed.
class Transaction {
public:
    enum class Kind { Read, Write };
    Transaction(HiveDatabase& hive, Kind kind) : hive(hive), kind(kind) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    LONG Begin();
    LONG Commit();

private:
    HiveDatabase& hive;
    Kind kind;
    bool active = false;
    bool nested = false;
};

}  // namespace platform::reg::detail
