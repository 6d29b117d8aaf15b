/*
 * Keeps a tree of keys and their values in an SQLite file. Each read or change hands a lambda to
 * Transact, which locks the process-wide cache, finds or opens the connection, and commits when
 * the lambda returns a value or rolls back when it returns an error. Inside, FindKey walks the
 * path down to a row id on which the value, delete and enumeration statements work. Names are
 * matched by their FoldName form, while the spelling first given is kept for listings. The mutex
 * is not recursive, so a lambda must not call another Store function.
 */
#include "platform/posix/registry_store.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/files.h"

namespace tolvar::platform::posix {

namespace {

constexpr int kBusyTimeoutMs = 30000;

// Parent 0 is not a row; it stands above the top keys, since the ids SQLite assigns start at 1.
// UNIQUE(parent, fold) forbids siblings that differ only in case and doubles as the lookup index.
// The ids of vals only grow, which gives StoreEnumValues its creation order. The script runs at
// each open, so each statement must tolerate what already exists.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
INSERT OR IGNORE INTO keys(parent, name, fold) VALUES
  (0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),
  (0, 'HKEY_USERS', 'HKEY_USERS');
)sql";

// One open database with its prepared statements.
struct Connection {
  std::string path;
  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> statements;  // by the address of the SQL text

  // Call it before any other SQLite call on the connection, since sqlite3_errmsg describes the
  // most recent one; the error paths therefore build their Error before they roll back or close.
  Error Fail(std::string_view what) const {
    return Errorf("registry store {}: {}: {}", path, what, sqlite3_errmsg(db));
  }
};

// The process's connections, one per database. A connection must not be used across fork():
// the child drops (and deliberately leaks) what it inherited and opens its own. Every use
// holds the mutex, which also serializes threads on a connection.
struct ConnectionCache {
  std::mutex mutex;
  // No process has pid 0, so the first Connect goes through the fork branch with an empty map and
  // just records the real pid.
  pid_t pid = 0;
  std::map<std::string, std::unique_ptr<Connection>> connections;
};

ConnectionCache& Cache() {
  // Never deleted, so the store still works while static objects are destroyed at exit. The fork
  // handlers are registered once, with the first use, and call Cache() only at a later fork, when
  // this initializer has finished.
  static ConnectionCache* cache = [] {
    auto* c = new ConnectionCache;
    // Hold the lock across fork() so that no child inherits it held by a vanished thread.
    pthread_atfork([] { Cache().mutex.lock(); }, [] { Cache().mutex.unlock(); },
                   [] { Cache().mutex.unlock(); });
    return c;
  }();
  return *cache;
}

void CloseConnection(Connection& c) {
  // Statements go first, because sqlite3_close_v2 keeps a database alive until its last statement
  // is finalized. With the map and pointer cleared, a second call does nothing.
  for (auto& [sql, statement] : c.statements) sqlite3_finalize(statement);
  c.statements.clear();
  if (c.db) sqlite3_close_v2(c.db);
  c.db = nullptr;
}

// The caller must hold cache.mutex, both for the map and for as long as it uses the result. The
// cache owns the connection, and StoreCloseAll ends its life.
Result<Connection*> Connect(ConnectionCache& cache, const std::string& dbPath) {
  if (cache.pid != getpid()) {
    for (auto& [path, connection] : cache.connections) connection.release();  // inherited: leak
    cache.connections.clear();
    cache.pid = getpid();
  }
  if (auto it = cache.connections.find(dbPath); it != cache.connections.end()) {
    return it->second.get();
  }
  std::error_code ec;
  // The error code is not examined here: if the folder is missing, the open below fails and
  // reports it.
  std::filesystem::create_directories(std::filesystem::path(dbPath).parent_path(), ec);
  auto c = std::make_unique<Connection>();
  c->path = dbPath;
  // NOMUTEX turns off SQLite's own locking of the connection, so the cache mutex is what keeps
  // threads apart.
  int rc = sqlite3_open_v2(dbPath.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open normally still yields a handle, which holds the message and has to be closed;
    // it is null only when SQLite could not allocate it.
    Error e = c->db ? c->Fail("open") : Errorf("registry store {}: open failed", dbPath);
    CloseConnection(*c);
    return e;
  }
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  // WAL lets readers and one writer work at once; synchronous=NORMAL keeps every commit
  // atomic and safe against a killed process, and may lose only the last commits on a
  // power failure, which is the trade-off the registry itself makes with its lazy flush.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (sqlite3_exec(c->db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error e = c->Fail(pragma);
      CloseConnection(*c);
      return e;
    }
  }
  // Taking the write lock first makes two processes that open a new file together create the
  // schema one after the other; the second finds everything present.
  if (sqlite3_exec(c->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(c->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(c->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = c->Fail("schema");
    // If BEGIN itself failed there is nothing to roll back, and the resulting error is ignored.
    sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    CloseConnection(*c);
    return e;
  }
  Connection* raw = c.get();
  // Cached only once fully set up, so a failed attempt leaves no entry and the next call tries
  // again.
  cache.connections[dbPath] = std::move(c);
  return raw;
}

// A prepared statement of the connection, reset when the object goes away.
class Statement {
 public:
  // The map compares pointers, so `sql` must be a string literal: a buffer reused for other text
  // would bring back the old statement. Two live objects with the same literal would share one
  // sqlite3_stmt and disturb each other, so keep each in the smallest scope.
  Statement(Connection& c, const char* sql) {
    auto it = c.statements.find(sql);
    if (it != c.statements.end()) {
      s_ = it->second;
    } else if (sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) ==
               SQLITE_OK) {
      c.statements[sql] = s_;
    } else {
      s_ = nullptr;
    }
  }
  ~Statement() {
    if (s_) {
      // The statement lives on in the map. Without the reset, a SELECT left at its first row, as
      // in FindChild, would stay active when Transact ends the transaction; clearing the bindings
      // keeps old values out of the next use.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  bool ok() const { return s_ != nullptr; }
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Statement& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of FoldName
    // may be passed.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int i, const std::vector<uint8_t>& v) {
    // A null pointer would bind NULL, which the NOT NULL column rejects, and an empty vector may
    // have a null data(). The literal with length 0 stores an empty blob instead.
    sqlite3_bind_blob(s_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                      static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // The column readers are valid only after Step() has returned SQLITE_ROW.
  int64_t Int(int col) { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) {
    const auto* p = sqlite3_column_text(s_, col);
    // The length comes from SQLite and not from a terminator, so a NUL inside the text survives.
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, col))
             : std::string();
  }
  std::vector<uint8_t> Blob(int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    // SQLite returns a null pointer for an empty blob, which becomes an empty vector here.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Runs `body` in one transaction on the store's connection; a write transaction takes the
// write lock at once (waiting for other writers up to the busy time-out).
template <typename T, typename Body>
Result<T> Transact(const std::string& dbPath, bool write, Body body) {
  ConnectionCache& cache = Cache();
  // Held until the transaction has ended, because Connect changes the map and all threads share
  // one connection per database.
  std::lock_guard lock(cache.mutex);
  ASSIGN_OR_RETURN(Connection * c, Connect(cache, dbPath));
  if (sqlite3_exec(c->db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return c->Fail("begin");
  }
  // Statements made in `body` are destroyed, and so reset, before the COMMIT or ROLLBACK below.
  Result<T> result = body(*c);
  if (result.has_value()) {
    if (sqlite3_exec(c->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error e = c->Fail("commit");
      // A failed COMMIT can leave the transaction open; the connection stays cached, and its next
      // BEGIN would then fail.
      sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    }
  } else {
    // Undoes partial work, such as values already deleted when the removal of their key fails.
    sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return result;
}

// kErrorFileNotFound means just that no such row exists; SQLite failures come back as a different
// error. CreateKey depends on the difference to decide whether to insert.
Result<int64_t> FindChild(Connection& c, int64_t parent, std::string_view name) {
  Statement s(c, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  if (!s.ok()) return c.Fail("prepare");
  s.Bind(1, parent).Bind(2, FoldName(name));
  int rc = s.Step();
  if (rc == SQLITE_ROW) return s.Int(0);
  if (rc == SQLITE_DONE) return WinError(kErrorFileNotFound);
  return c.Fail("find key");
}

Result<int64_t> FindKey(Connection& c, const KeyPath& key) {
  // Without this check an empty path would return 0, the parent of the top keys, as if it were a
  // key.
  if (key.empty()) return WinError(kErrorInvalidParameter);
  int64_t id = 0;
  for (const auto& name : key) {
    // Each id found is the parent for the next name. The id is good only within this transaction,
    // since another process may delete the key afterwards.
    ASSIGN_OR_RETURN(id, FindChild(c, id, name));
  }
  return id;
}

// Succeeds for a key that already exists and returns its id, leaving the stored spelling alone.
Result<int64_t> CreateKey(Connection& c, const KeyPath& key) {
  if (key.empty()) return WinError(kErrorInvalidParameter);
  int64_t id = 0;
  // Nothing can exist below a missing key, so lookups stop at the first gap. For a path of four
  // names of which two exist, i = 0 and 1 find rows, i = 2 fails the lookup and inserts, and i = 3
  // inserts straight away.
  bool creating = false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (!creating) {
      auto child = FindChild(c, id, key[i]);
      if (child.has_value()) {
        id = *child;
        continue;
      }
      if (child.error().OSCode() != kErrorFileNotFound) return child.error();
      if (i == 0) return WinError(kErrorFileNotFound);  // no new top keys
      creating = true;
    }
    Statement s(c, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    if (!s.ok()) return c.Fail("prepare");
    s.Bind(1, id).Bind(2, key[i]).Bind(3, FoldName(key[i]));
    if (s.Step() != SQLITE_DONE) return c.Fail("create key");
    // The new row becomes the parent of the next name. The value is kept per connection, and the
    // cache mutex keeps other threads from inserting in between.
    id = sqlite3_last_insert_rowid(c.db);
  }
  return id;
}

void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  // 0x12345678 in 4 bytes gives 78 56 34 12; bits above the requested width are dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetLE(const std::vector<uint8_t>& in, size_t bytes) {
  uint64_t v = 0;
  // Data that is too short reads as if padded with zero bytes. Widening before the shift matters,
  // as shifting an int by 32 or more is undefined.
  for (size_t i = 0; i < bytes && i < in.size(); ++i) v |= uint64_t{in[i]} << (8 * i);
  return v;
}

// Stored form: texts as UTF-8, numbers little-endian, MULTI_SZ as NUL-terminated strings.
std::vector<uint8_t> Encode(const RegValue& v) {
  std::vector<uint8_t> out;
  switch (v.type) {
    case kRegSz:
    case kRegExpandSz: out.assign(v.text.begin(), v.text.end()); break;
    case kRegDword: PutLE(out, v.number, 4); break;
    case kRegQword: PutLE(out, v.number, 8); break;
    case kRegMultiSz:
      // {"a", "bc"} becomes 61 00 62 63 00. There is no extra NUL closing the list, so an empty
      // list is stored as no bytes and a list of one empty string as 00. A NUL inside a string
      // would split it when decoded.
      for (const auto& s : v.strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
      }
      break;
    default: out = v.bytes; break;
  }
  return out;
}

// The inverse of Encode; a type without a case of its own keeps its raw bytes.
RegValue Decode(DWORD type, std::vector<uint8_t> data) {
  RegValue v;
  v.type = static_cast<RegType>(type);
  switch (type) {
    case kRegSz:
    case kRegExpandSz: v.text.assign(data.begin(), data.end()); break;
    case kRegDword: v.number = GetLE(data, 4); break;
    case kRegQword: v.number = GetLE(data, 8); break;
    case kRegMultiSz: {
      std::string current;
      for (uint8_t b : data) {
        if (b == 0) {
          v.strings.push_back(std::move(current));
          // A moved-from string has an unspecified value, so it is cleared before it is filled
          // again.
          current.clear();
        } else {
          current.push_back(static_cast<char>(b));
        }
      }
      // Text after the last NUL is kept as a final string, although Encode terminates each one.
      if (!current.empty()) v.strings.push_back(std::move(current));
      break;
    }
    default: v.bytes = std::move(data); break;
  }
  return v;
}

}  // namespace

Error WinError(DWORD code) { return Error::OS(code, FormatMessageW(code)); }

// The result is stored in the fold columns, so a change to the folding would leave existing rows
// with names that lookups no longer find.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: fold the byte as ASCII and go on
      char c = static_cast<char>(*p);
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      ++p, --left;
      continue;
    }
    // Windows compares registry names by their upper-case form (simple mappings only).
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
    // The upper-case form may differ in byte length from the original, so input and output advance
    // separately. "é" (C3 A9) becomes "É" (C3 89).
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n, left -= n;
  }
  return out;
}

std::string RegistryDatabasePath(const std::string& root) {
  return JoinPath(JoinPath(root, ".machine"), "registry.db");
}

// Only checks that the key exists and keeps nothing open; later calls walk the path again and can
// fail if the key has been deleted meanwhile.
Status StoreOpenKey(const std::string& dbPath, const KeyPath& key) {
  auto r = Transact<int64_t>(dbPath, false, [&](Connection& c) { return FindKey(c, key); });
  if (!r) return r.error();
  return Ok();
}

Status StoreCreateKey(const std::string& dbPath, const KeyPath& key) {
  // All missing levels are inserted in one transaction, so a failure halfway leaves none of them
  // behind.
  auto r = Transact<int64_t>(dbPath, true, [&](Connection& c) { return CreateKey(c, key); });
  if (!r) return r.error();
  return Ok();
}

Result<RegValue> StoreQueryValue(const std::string& dbPath, const KeyPath& key,
                                 std::string_view name) {
  return Transact<RegValue>(dbPath, false, [&](Connection& c) -> Result<RegValue> {
    ASSIGN_OR_RETURN(int64_t id, FindKey(c, key));
    Statement s(c, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    if (!s.ok()) return c.Fail("prepare");
    s.Bind(1, id).Bind(2, FoldName(name));
    int rc = s.Step();
    // A missing value gives the same code as a missing key, which FindKey reports above.
    if (rc == SQLITE_DONE) return WinError(kErrorFileNotFound);
    if (rc != SQLITE_ROW) return c.Fail("query value");
    return Decode(static_cast<DWORD>(s.Int(0)), s.Blob(1));
  });
}

Status StoreSetValue(const std::string& dbPath, const KeyPath& key, std::string_view name,
                     const RegValue& value) {
  auto r = Transact<bool>(dbPath, true, [&](Connection& c) -> Result<bool> {
    // A missing key is an error here; setting a value never creates its key.
    ASSIGN_OR_RETURN(int64_t id, FindKey(c, key));
    // An overwritten value keeps its place in the enumeration and the case of its name.
    Statement s(c,
                "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s.ok()) return c.Fail("prepare");
    s.Bind(1, id).Bind(2, name).Bind(3, FoldName(name)).Bind(4, static_cast<int64_t>(value.type));
    s.BindBlob(5, Encode(value));
    if (s.Step() != SQLITE_DONE) return c.Fail("set value");
    return true;
  });
  if (!r) return r.error();
  return Ok();
}

Status StoreDeleteValue(const std::string& dbPath, const KeyPath& key, std::string_view name) {
  auto r = Transact<bool>(dbPath, true, [&](Connection& c) -> Result<bool> {
    ASSIGN_OR_RETURN(int64_t id, FindKey(c, key));
    Statement s(c, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    if (!s.ok()) return c.Fail("prepare");
    s.Bind(1, id).Bind(2, FoldName(name));
    if (s.Step() != SQLITE_DONE) return c.Fail("delete value");
    // A DELETE that matches no row still succeeds in SQLite, so the row count is what reveals a
    // missing value.
    if (sqlite3_changes(c.db) == 0) return WinError(kErrorFileNotFound);
    return true;
  });
  if (!r) return r.error();
  return Ok();
}

Status StoreDeleteKey(const std::string& dbPath, const KeyPath& key) {
  auto r = Transact<bool>(dbPath, true, [&](Connection& c) -> Result<bool> {
    ASSIGN_OR_RETURN(int64_t id, FindKey(c, key));
    // A path of one name is a top key and is refused, but only after the lookup, so an unknown one
    // gives kErrorFileNotFound instead.
    if (key.size() < 2) return WinError(kErrorAccessDenied);
    {
      // A key with subkeys is refused, so callers must delete from the leaves upwards. The inner
      // block resets this SELECT before the deletions begin.
      Statement s(c, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      if (!s.ok()) return c.Fail("prepare");
      s.Bind(1, id);
      int rc = s.Step();
      if (rc == SQLITE_ROW) return WinError(kErrorAccessDenied);
      if (rc != SQLITE_DONE) return c.Fail("delete key");
    }
    // The ids of keys may be reused after a deletion, since that table has no AUTOINCREMENT;
    // values left behind could then turn up under a later, unrelated key.
    for (const char* sql : {"DELETE FROM vals WHERE key = ?1", "DELETE FROM keys WHERE id = ?1"}) {
      Statement s(c, sql);
      if (!s.ok()) return c.Fail("prepare");
      s.Bind(1, id);
      if (s.Step() != SQLITE_DONE) return c.Fail("delete key");
    }
    return true;
  });
  if (!r) return r.error();
  return Ok();
}

Result<std::vector<std::string>> StoreEnumKeys(const std::string& dbPath, const KeyPath& key) {
  return Transact<std::vector<std::string>>(
      dbPath, false, [&](Connection& c) -> Result<std::vector<std::string>> {
        ASSIGN_OR_RETURN(int64_t id, FindKey(c, key));
        // Sorted by the bytes of the folded name, so case does not affect the order, while the
        // stored spelling is returned. A key without subkeys gives an empty list, not an error.
        Statement s(c, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
        if (!s.ok()) return c.Fail("prepare");
        s.Bind(1, id);
        std::vector<std::string> names;
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) names.push_back(s.Text(0));
        if (rc != SQLITE_DONE) return c.Fail("enumerate keys");
        return names;
      });
}

Result<std::vector<std::string>> StoreEnumValues(const std::string& dbPath, const KeyPath& key) {
  return Transact<std::vector<std::string>>(
      dbPath, false, [&](Connection& c) -> Result<std::vector<std::string>> {
        ASSIGN_OR_RETURN(int64_t id, FindKey(c, key));
        // Rows come in order of creation: overwriting a value keeps its row and place, but
        // deleting and setting it again moves it to the end.
        Statement s(c, "SELECT name FROM vals WHERE key = ?1 ORDER BY id");
        if (!s.ok()) return c.Fail("prepare");
        s.Bind(1, id);
        std::vector<std::string> names;
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) names.push_back(s.Text(0));
        if (rc != SQLITE_DONE) return c.Fail("enumerate values");
        return names;
      });
}

void StoreCloseAll() {
  ConnectionCache& cache = Cache();
  std::lock_guard lock(cache.mutex);
  // In a forked child that has not used the store yet, the pid is still the parent's; the
  // inherited connections are then abandoned, not closed. Either way the map ends up empty, and
  // the next call opens a new connection.
  if (cache.pid == getpid()) {
    for (auto& [path, connection] : cache.connections) CloseConnection(*connection);
  } else {
    for (auto& [path, connection] : cache.connections) connection.release();
  }
  cache.connections.clear();
}

}  // namespace tolvar::platform::posix
