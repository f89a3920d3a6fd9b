// libkestra internals: the SQLite file behind the DB* functions, its connection per thread,
// and the thread's last error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace kestra {

// Longest texts an entry holds. Longer input is refused, never cut: a cut model name would
// no longer match what the peripheral answers, and a cut port name names another port.
constexpr size_t kMaxNameLength = 127;  // fits a 128-character caller buffer with its zero
constexpr size_t kMaxPortLength = 31;   // fits the 32-character port buffers of the callers

// Busy time-out for a locked file: other processes hold it only for short transactions.
constexpr int kBusyTimeoutMs = 10000;

// The database file: TAVMUX_PERIPHERAL_DB if set and not empty, else
// $XDG_DATA_HOME/tavmux/peripherals.db (XDG_DATA_HOME only when absolute), else
// $HOME/.local/share/tavmux/peripherals.db. With `createDirectory` the default directory
// is made (0700) when missing. Returns "" with the last error set when there is no path.
std::string DatabasePath(bool createDirectory);

// The connection to the current database file. It is opened (the file created 0600, WAL
// mode set, the tables made) on first use in a thread, and again whenever the path in the
// environment or the file at that path changed. nullptr with the last error set on failure.
sqlite3* Connection();

// The calling thread's last error ("" after a success).
void ClearError();
void SetError(std::string_view text);
void SetSqliteError(sqlite3* db, std::string_view what);
const std::string& LastError();

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// A prepared statement with its parameters bound in order: integers and texts. An empty
// Statement with the last error set on failure.
Statement Prepare(sqlite3* db, const char* sql);
bool BindInt(sqlite3* db, const Statement& statement, int index, int64_t value);
bool BindText(sqlite3* db, const Statement& statement, int index, std::string_view text);
// 1 for a row, 0 when done, -1 on failure (last error set).
int Step(sqlite3* db, const Statement& statement);
std::string_view ColumnText(const Statement& statement, int column);

// Runs SQL without parameters or rows (BEGIN, COMMIT, ROLLBACK, schema).
bool Execute(sqlite3* db, const char* sql);

}  // namespace kestra
