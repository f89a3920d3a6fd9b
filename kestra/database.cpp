// The DB* functions and the administration calls of libkestra.
//
// Entries are rows of one SQLite table; an entry's handle is its row id (AUTOINCREMENT:
// never 0, never reused, refused beyond 32 bits). Every call opens nothing new when the
// thread's connection to the current file is still good (see store.h), runs parameterised
// statements only, and wraps each read-modify-write in a write transaction, so several
// processes can use one file at once.
//
// Class masks: an entry belongs to the class `mask` when its class mask holds every bit of
// `mask` (mask 0: every entry). An entry of another transport that shares only some bits is
// not of the class, so it cannot make the module walk the database instead of scanning.
//
// Connection types: DBAddEntryEx gives 0x20 (a peripheral of this transport) to entries
// whose class mask holds all of 0x40000020, and 0 to others; KestraAdminAdd stores any
// value, e.g. 0x10 for a port the enumeration must leave alone.
//
// Names: up to 127 characters; longer names are refused (0, KestraLastError says why),
// never cut. Every kind can be stored; kind 2 is the model name that DBAddEntryEx sets.
// Port names: up to 31 characters, not empty; looked up ignoring letter case and one
// trailing colon, so "lpt1:" finds the entry of "LPT1".
//
// Results: the int32_t calls answer 1 for success and 0 for failure; the uint32_t calls
// answer 0 for none or failure. KestraLastError tells which, per thread.

#include <tavmux/kestra.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "store.h"

namespace kestra {

namespace {

constexpr uint32_t kTransportClass = 0x40000020;
constexpr uint32_t kTransportConnection = 0x20;
constexpr int64_t kLastHandle = std::numeric_limits<uint32_t>::max();

// Runs `body` and turns an exception (out of memory) into the failure result, so that
// nothing is thrown across the C boundary.
template <typename Result, typename Body>
Result Guarded(Result failure, Body body) {
  ClearError();
  try {
    return body();
  } catch (...) {
    SetError("out of memory");
    return failure;
  }
}

std::string NoEntry(uint32_t entry) { return "no entry " + std::to_string(entry); }

bool CheckText(const char* text, size_t limit, const char* what) {
  if (text == nullptr) {
    SetError(std::string("no ") + what + " given");
    return false;
  }
  if (std::strlen(text) > limit) {
    SetError(std::string(what) + " longer than " + std::to_string(limit) + " characters");
    return false;
  }
  return true;
}

bool CheckPort(const char* port) {
  if (!CheckText(port, kMaxPortLength, "port name")) return false;
  if (port[0] == '\0') {
    SetError("empty port name");
    return false;
  }
  return true;
}

// The port name as looked up: ASCII upper case, one trailing colon removed.
std::string PortKey(std::string_view port) {
  if (!port.empty() && port.back() == ':') port.remove_suffix(1);
  std::string key(port);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// Copies `text` into a buffer of `capacity` characters, cut to fit and zero-terminated.
void CopyOut(std::string_view text, char* out, size_t capacity) {
  const size_t length = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Ends a write transaction: COMMIT when `ok`, else ROLLBACK keeping the first error.
bool Finish(sqlite3* db, bool ok) {
  if (ok && Execute(db, "COMMIT")) return true;
  const std::string reason = LastError();
  Execute(db, "ROLLBACK");
  SetError(reason);
  return false;
}

bool EntryExists(sqlite3* db, uint32_t entry, bool& exists) {
  Statement query = Prepare(db, "SELECT 1 FROM peripherals WHERE handle = ?1");
  if (!query || !BindInt(db, query, 1, entry)) return false;
  const int row = Step(db, query);
  exists = row == 1;
  return row >= 0;
}

uint32_t AddEntry(const char* portName, const char* modelName, uint32_t classMask,
                  uint32_t connectionType) {
  if (!CheckPort(portName) || !CheckText(modelName, kMaxNameLength, "model name")) return 0;
  sqlite3* db = Connection();
  if (db == nullptr || !Execute(db, "BEGIN IMMEDIATE")) return 0;
  int64_t handle = 0;
  bool ok = false;
  {
    Statement insert = Prepare(db,
                               "INSERT INTO peripherals (class_mask, connection_type, port_name, "
                               "port_key) VALUES (?1, ?2, ?3, ?4)");
    ok = insert && BindInt(db, insert, 1, classMask) && BindInt(db, insert, 2, connectionType) &&
         BindText(db, insert, 3, portName) && BindText(db, insert, 4, PortKey(portName)) &&
         Step(db, insert) == 0;
  }
  if (ok) {
    handle = sqlite3_last_insert_rowid(db);
    if (handle <= 0 || handle > kLastHandle) {
      SetError("no entry handles left");
      ok = false;
    }
  }
  if (ok) {
    Statement name = Prepare(db, "INSERT INTO names (handle, kind, name) VALUES (?1, ?2, ?3)");
    ok = name && BindInt(db, name, 1, handle) && BindInt(db, name, 2, KESTRA_NAME_MODEL) &&
         BindText(db, name, 3, modelName) && Step(db, name) == 0;
  }
  if (!Finish(db, ok)) return 0;
  return static_cast<uint32_t>(handle);
}

// UPDATE of one integer column of an entry; the column name is one of our constants.
int32_t SetColumn(const char* sql, uint32_t entry, uint32_t value) {
  sqlite3* db = Connection();
  if (db == nullptr) return 0;
  Statement update = Prepare(db, sql);
  if (!update || !BindInt(db, update, 1, entry) || !BindInt(db, update, 2, value) ||
      Step(db, update) != 0) {
    return 0;
  }
  if (sqlite3_changes(db) == 0) {
    SetError(NoEntry(entry));
    return 0;
  }
  return 1;
}

}  // namespace

}  // namespace kestra

using namespace kestra;

extern "C" {

[[gnu::visibility("default")]] uint32_t DBGetCount(uint32_t classMask) {
  return Guarded<uint32_t>(0, [&]() -> uint32_t {
    sqlite3* db = Connection();
    if (db == nullptr) return 0;
    Statement count =
        Prepare(db, "SELECT count(*) FROM peripherals WHERE (class_mask & ?1) = ?1");
    if (!count || !BindInt(db, count, 1, classMask) || Step(db, count) != 1) return 0;
    return static_cast<uint32_t>(sqlite3_column_int64(count.get(), 0));
  });
}

// The walk over the entries of a class, in handle order. The cursor is the handle of the
// entry the next call returns (handles are never 0, so 0 means "start" on the way in and
// "done" on the way out):
//   - cursor 0: returns the first entry and sets the cursor to it, so that the next call
//     returns it again (the caller does not examine the entry of the starting call); with no
//     entry of the class it returns 0 and leaves the cursor 0;
//   - cursor c: returns the first entry with handle >= c and sets the cursor to the entry
//     after it, or to 0 together with the last entry.
// A caller that calls once and then again while the cursor is not 0 thus sees every entry
// exactly once: 0 entries, no further call; 1 entry, one call returning it with cursor 0.
// An entry removed during a walk is skipped; if none is left, the call returns 0, cursor 0.
[[gnu::visibility("default")]] uint32_t DBGetEntry(uint32_t classMask, uint32_t* cursor) {
  return Guarded<uint32_t>(0, [&]() -> uint32_t {
    if (cursor == nullptr) {
      SetError("no cursor given");
      return 0;
    }
    const uint32_t from = *cursor;
    sqlite3* db = Connection();
    if (db == nullptr) return 0;
    Statement walk = Prepare(db,
                             "SELECT handle FROM peripherals WHERE (class_mask & ?1) = ?1 "
                             "AND handle >= ?2 ORDER BY handle LIMIT 2");
    if (!walk || !BindInt(db, walk, 1, classMask) || !BindInt(db, walk, 2, from)) return 0;
    int row = Step(db, walk);
    if (row < 0) return 0;
    if (row == 0) {
      *cursor = 0;
      SetError("no more entries");
      return 0;
    }
    const auto entry = static_cast<uint32_t>(sqlite3_column_int64(walk.get(), 0));
    if (from == 0) {
      *cursor = entry;
      return entry;
    }
    row = Step(db, walk);
    if (row < 0) return 0;
    *cursor = row == 1 ? static_cast<uint32_t>(sqlite3_column_int64(walk.get(), 0)) : 0;
    return entry;
  });
}

[[gnu::visibility("default")]] uint32_t DBGetConnectionTypeEx(uint32_t entry) {
  return Guarded<uint32_t>(0, [&]() -> uint32_t {
    sqlite3* db = Connection();
    if (db == nullptr) return 0;
    Statement query = Prepare(db, "SELECT connection_type FROM peripherals WHERE handle = ?1");
    if (!query || !BindInt(db, query, 1, entry)) return 0;
    const int row = Step(db, query);
    if (row != 1) {
      if (row == 0) SetError(NoEntry(entry));
      return 0;
    }
    return static_cast<uint32_t>(sqlite3_column_int64(query.get(), 0));
  });
}

// *size is the buffer's size on the way in and the name's size with its zero on the way
// out, also when the buffer is too small (then 0 is returned and the buffer holds "").
[[gnu::visibility("default")]] int32_t DBGetLocalPort(uint32_t entry, char* portName,
                                                      uint32_t* size) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (size == nullptr || portName == nullptr) {
      SetError(size == nullptr ? "no size given" : "no buffer given");
      return 0;
    }
    const uint32_t capacity = *size;
    if (capacity > 0) portName[0] = '\0';
    sqlite3* db = Connection();
    if (db == nullptr) return 0;
    Statement query = Prepare(db, "SELECT port_name FROM peripherals WHERE handle = ?1");
    if (!query || !BindInt(db, query, 1, entry)) return 0;
    const int row = Step(db, query);
    if (row != 1) {
      if (row == 0) SetError(NoEntry(entry));
      return 0;
    }
    const std::string_view port = ColumnText(query, 0);
    *size = static_cast<uint32_t>(port.size() + 1);
    if (port.size() + 1 > capacity) {
      SetError("buffer of " + std::to_string(capacity) + " characters too small for the " +
               std::to_string(port.size() + 1) + " of the port name");
      return 0;
    }
    CopyOut(port, portName, capacity);
    return 1;
  });
}

// Several entries may name one port. The one that counts is an entry marked "leave alone"
// (0x10) if there is one, else one of this transport (0x20), else any; the oldest of those.
// So a port left alone stays left alone, and once the enumeration added an entry of this
// transport for a port it finds that entry again instead of adding another at every scan.
[[gnu::visibility("default")]] uint32_t DBGetPeripheralByPort(const char* portName) {
  return Guarded<uint32_t>(0, [&]() -> uint32_t {
    if (!CheckPort(portName)) return 0;
    sqlite3* db = Connection();
    if (db == nullptr) return 0;
    Statement query = Prepare(db,
                              "SELECT handle FROM peripherals WHERE port_key = ?1 "
                              "ORDER BY (connection_type & 16) DESC, (connection_type & 32) DESC, "
                              "handle LIMIT 1");
    if (!query || !BindText(db, query, 1, PortKey(portName))) return 0;
    const int row = Step(db, query);
    if (row != 1) {
      if (row == 0) SetError(std::string("no entry for port ") + portName);
      return 0;
    }
    return static_cast<uint32_t>(sqlite3_column_int64(query.get(), 0));
  });
}

// `name` holds KESTRA_NAME_LENGTH characters; it gets "" on failure.
[[gnu::visibility("default")]] int32_t DBGetNameEx(uint32_t entry, uint32_t nameKind,
                                                   char* name) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (name == nullptr) {
      SetError("no buffer given");
      return 0;
    }
    name[0] = '\0';
    sqlite3* db = Connection();
    if (db == nullptr) return 0;
    Statement query = Prepare(db, "SELECT name FROM names WHERE handle = ?1 AND kind = ?2");
    if (!query || !BindInt(db, query, 1, entry) || !BindInt(db, query, 2, nameKind)) return 0;
    const int row = Step(db, query);
    if (row < 0) return 0;
    if (row == 0) {
      bool exists = false;
      if (!EntryExists(db, entry, exists)) return 0;
      SetError(exists ? "entry " + std::to_string(entry) + " has no name of kind " +
                            std::to_string(nameKind)
                      : NoEntry(entry));
      return 0;
    }
    CopyOut(ColumnText(query, 0), name, KESTRA_NAME_LENGTH);
    return 1;
  });
}

[[gnu::visibility("default")]] uint32_t DBAddEntryEx(const char* modelName, const char* portName,
                                                     uint32_t classMask) {
  return Guarded<uint32_t>(0, [&]() -> uint32_t {
    const uint32_t type =
        (classMask & kTransportClass) == kTransportClass ? kTransportConnection : 0;
    return AddEntry(portName, modelName, classMask, type);
  });
}

[[gnu::visibility("default")]] int32_t DBSetDeviceID(uint32_t entry, uint32_t deviceId) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    return SetColumn("UPDATE peripherals SET device_id = ?2 WHERE handle = ?1", entry, deviceId);
  });
}

[[gnu::visibility("default")]] int32_t DBSetDeviceClass(uint32_t entry, uint32_t deviceClass) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    return SetColumn("UPDATE peripherals SET device_class = ?2 WHERE handle = ?1", entry,
                     deviceClass);
  });
}

[[gnu::visibility("default")]] int32_t DBSetNameEx(uint32_t entry, uint32_t nameKind,
                                                   const char* name) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    if (!CheckText(name, kMaxNameLength, "name")) return 0;
    sqlite3* db = Connection();
    if (db == nullptr || !Execute(db, "BEGIN IMMEDIATE")) return 0;
    // The entry is checked inside the transaction, so a name never outlives its entry.
    bool exists = false;
    bool ok = EntryExists(db, entry, exists);
    if (ok && !exists) {
      SetError(NoEntry(entry));
      ok = false;
    }
    if (ok) {
      Statement upsert = Prepare(db,
                                 "INSERT INTO names (handle, kind, name) VALUES (?1, ?2, ?3) "
                                 "ON CONFLICT (handle, kind) DO UPDATE SET name = excluded.name");
      ok = upsert && BindInt(db, upsert, 1, entry) && BindInt(db, upsert, 2, nameKind) &&
           BindText(db, upsert, 3, name) && Step(db, upsert) == 0;
    }
    return Finish(db, ok) ? 1 : 0;
  });
}

[[gnu::visibility("default")]] uint32_t KestraAdminAdd(const char* portName,
                                                       const char* modelName,
                                                       uint32_t classMask,
                                                       uint32_t connectionType) {
  return Guarded<uint32_t>(
      0, [&]() -> uint32_t { return AddEntry(portName, modelName, classMask, connectionType); });
}

[[gnu::visibility("default")]] int32_t KestraAdminList(KestraEntryInfo* entries,
                                                       uint32_t capacity) {
  return Guarded<int32_t>(-1, [&]() -> int32_t {
    if (entries == nullptr && capacity > 0) {
      SetError("no records given");
      return -1;
    }
    sqlite3* db = Connection();
    if (db == nullptr) return -1;
    // One statement: one consistent view, even while other processes write.
    Statement list = Prepare(db,
                             "SELECT p.handle, p.class_mask, p.connection_type, p.device_id, "
                             "p.device_class, p.port_name, n.name FROM peripherals p "
                             "LEFT JOIN names n ON n.handle = p.handle AND n.kind = ?1 "
                             "ORDER BY p.handle");
    if (!list || !BindInt(db, list, 1, KESTRA_NAME_MODEL)) return -1;
    int64_t count = 0;
    for (;;) {
      const int row = Step(db, list);
      if (row < 0) return -1;
      if (row == 0) break;
      if (count < capacity) {
        KestraEntryInfo& info = entries[count];
        std::memset(&info, 0, sizeof(info));
        info.entry = static_cast<uint32_t>(sqlite3_column_int64(list.get(), 0));
        info.classMask = static_cast<uint32_t>(sqlite3_column_int64(list.get(), 1));
        info.connectionType = static_cast<uint32_t>(sqlite3_column_int64(list.get(), 2));
        info.deviceId = static_cast<uint32_t>(sqlite3_column_int64(list.get(), 3));
        info.deviceClass = static_cast<uint32_t>(sqlite3_column_int64(list.get(), 4));
        CopyOut(ColumnText(list, 5), info.portName, sizeof(info.portName));
        CopyOut(ColumnText(list, 6), info.modelName, sizeof(info.modelName));
      }
      if (count < std::numeric_limits<int32_t>::max()) ++count;
    }
    return static_cast<int32_t>(count);
  });
}

[[gnu::visibility("default")]] int32_t KestraAdminRemove(uint32_t entry) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    sqlite3* db = Connection();
    if (db == nullptr || !Execute(db, "BEGIN IMMEDIATE")) return 0;
    bool ok = true;
    int removed = 0;
    for (const char* sql : {"DELETE FROM names WHERE handle = ?1",
                            "DELETE FROM peripherals WHERE handle = ?1"}) {
      Statement remove = Prepare(db, sql);
      ok = ok && remove && BindInt(db, remove, 1, entry) && Step(db, remove) == 0;
      if (ok) removed = sqlite3_changes(db);
    }
    if (ok && removed == 0) {
      SetError(NoEntry(entry));
      ok = false;
    }
    return Finish(db, ok) ? 1 : 0;
  });
}

[[gnu::visibility("default")]] const char* KestraLastError(void) { return LastError().c_str(); }

}  // extern "C"
