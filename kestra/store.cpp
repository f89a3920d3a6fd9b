#include "store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestra {

namespace {

thread_local std::string lastError;
// The SQLite code of the thread's last failed statement (for the retry while opening).
thread_local int lastFailureCode = SQLITE_OK;

constexpr int kSetupRetryMs = 5;

using Database = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// One connection per thread: SQLite connections must not run transactions of two threads
// at once, and a per-thread connection needs no lock of ours. The file's identity is kept
// so that a database removed and made anew at the same path is opened again, and the
// process id so that a connection inherited across fork is never used (SQLite forbids it).
struct CachedConnection {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t process = 0;
  Database db{nullptr, sqlite3_close_v2};
};

thread_local CachedConnection cached;

// Version 1 of the tables. Names live apart from the entry, one row per kind, so that any
// kind can be stored; kind 2 is the model name. `port_key` is the port name as looked up:
// upper case, without a trailing colon.
constexpr int kSchemaVersion = 1;
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS peripherals ("
    "  handle INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  class_mask INTEGER NOT NULL,"
    "  connection_type INTEGER NOT NULL,"
    "  device_id INTEGER NOT NULL DEFAULT 0,"
    "  device_class INTEGER NOT NULL DEFAULT 0,"
    "  port_name TEXT NOT NULL,"
    "  port_key TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS peripherals_by_port ON peripherals (port_key);"
    "CREATE TABLE IF NOT EXISTS names ("
    "  handle INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  PRIMARY KEY (handle, kind));"
    "PRAGMA user_version = 1;";

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd record{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

// mkdir -p with mode 0700 for every directory it makes; existing ones are left as they are.
bool MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      SetError("cannot make directory " + part + ": " + std::strerror(errno));
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    SetError(path + " is not a directory");
    return false;
  }
  return true;
}

int ReadSchemaVersion(sqlite3* db) {
  Statement statement = Prepare(db, "PRAGMA user_version");
  if (!statement || Step(db, statement) != 1) return -1;
  return sqlite3_column_int(statement.get(), 0);
}

bool MakeTables(sqlite3* db) {
  int version = ReadSchemaVersion(db);
  if (version == kSchemaVersion) return true;
  if (version < 0) return false;
  // Another process may be making the tables at the same moment: decide under the write lock.
  if (!Execute(db, "BEGIN IMMEDIATE")) return false;
  version = ReadSchemaVersion(db);
  if (version == kSchemaVersion) return Execute(db, "COMMIT");  // made by the other one
  if (version == 0 && Execute(db, kSchema) && Execute(db, "COMMIT")) return true;
  const bool newer = version > kSchemaVersion;
  const std::string reason = newer ? "the database was made by a newer version (schema " +
                                         std::to_string(version) + ")"
                                   : LastError();
  const int code = newer ? SQLITE_ERROR : lastFailureCode;
  Execute(db, "ROLLBACK");
  SetError(reason);
  lastFailureCode = code;
  return false;
}

Database Open(const std::string& path, struct stat& status) {
  Database db{nullptr, sqlite3_close_v2};
  // Create the file ourselves so that it is 0600 from the start; SQLite gives its -wal and
  // -shm files the mode of the database file.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetError("cannot open database " + path + ": " + std::strerror(errno));
    return db;
  }
  const bool known = fstat(fd, &status) == 0;
  close(fd);
  if (!known || !S_ISREG(status.st_mode)) {
    SetError("database " + path + " is not a regular file");
    return db;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  db.reset(raw);
  if (rc != SQLITE_OK) {
    SetSqliteError(raw, "cannot open database " + path);
    db.reset();
    return db;
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // While several connections meet a new file at once (switching it to WAL, making the
  // tables), SQLite answers "busy" at once where waiting could deadlock; the loser tries
  // again after a short pause, within the busy time-out.
  bool ready = false;
  for (int waited = 0;; waited += kSetupRetryMs) {
    ready = Execute(raw, "PRAGMA journal_mode = WAL") && MakeTables(raw);
    if (ready || (lastFailureCode & 0xFF) != SQLITE_BUSY || waited >= kBusyTimeoutMs) break;
    usleep(kSetupRetryMs * 1000);
  }
  if (!ready) {
    const std::string reason = LastError();
    db.reset();
    SetError("database " + path + ": " + reason);
  }
  return db;
}

}  // namespace

std::string DatabasePath(bool createDirectory) {
  const char* chosen = std::getenv("TAVMUX_PERIPHERAL_DB");
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  std::string base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    base = dataHome;
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) {
      SetError("no home directory for the peripheral database");
      return "";
    }
    base = home + "/.local/share";
  }
  const std::string directory = base + "/tavmux";
  if (createDirectory && !MakeDirectories(directory)) return "";
  return directory + "/peripherals.db";
}

sqlite3* Connection() {
  const std::string path = DatabasePath(true);
  if (path.empty()) return nullptr;
  struct stat status {};
  const bool present = stat(path.c_str(), &status) == 0;
  if (cached.db && cached.process == getpid() && present && cached.path == path &&
      cached.device == status.st_dev && cached.inode == status.st_ino) {
    return cached.db.get();
  }
  if (cached.process != getpid()) {
    static_cast<void>(cached.db.release());  // the parent's; closing it here would harm it
  }
  cached.db.reset();
  cached.path.clear();
  Database db = Open(path, status);
  if (!db) return nullptr;
  cached.path = path;
  cached.device = status.st_dev;
  cached.inode = status.st_ino;
  cached.process = getpid();
  cached.db = std::move(db);
  return cached.db.get();
}

void ClearError() { lastError.clear(); }

void SetError(std::string_view text) { lastError.assign(text); }

void SetSqliteError(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  lastError = std::move(text);
}

const std::string& LastError() { return lastError; }

Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    SetSqliteError(db, "cannot prepare a query");
    sqlite3_finalize(raw);
    return Statement{nullptr, sqlite3_finalize};
  }
  return Statement{raw, sqlite3_finalize};
}

bool BindInt(sqlite3* db, const Statement& statement, int index, int64_t value) {
  if (sqlite3_bind_int64(statement.get(), index, value) == SQLITE_OK) return true;
  SetSqliteError(db, "cannot bind a value");
  return false;
}

bool BindText(sqlite3* db, const Statement& statement, int index, std::string_view text) {
  if (sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) == SQLITE_OK) {
    return true;
  }
  SetSqliteError(db, "cannot bind a text");
  return false;
}

int Step(sqlite3* db, const Statement& statement) {
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  lastFailureCode = rc;
  SetSqliteError(db, "query failed");
  return -1;
}

std::string_view ColumnText(const Statement& statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(statement.get(), column))};
}

bool Execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  lastFailureCode = rc;
  SetError(message != nullptr ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

}  // namespace kestra
