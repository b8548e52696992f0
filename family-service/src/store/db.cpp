/*
 * Opens an SQLite database, prepares statements on it and turns SQLite's error codes into thrown
 * Error exceptions. A Statement is bound, stepped with next() or run(), read by column and reset
 * before it is bound again. A Transaction takes the write lock when it is built and undoes its
 * work when destroyed without a commit. Statements and transactions borrow the connection, so the
 * Database has to outlive their use.
 */
#include "store/db.h"

namespace fs::db {

Database::Database(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed;
    // it is null when SQLite could not allocate one.
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error("cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // SQLite keeps this setting per connection, so it is turned on at each open.
  exec("PRAGMA foreign_keys=ON");
  exec("PRAGMA synchronous=NORMAL");
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Statement Database::prepare(std::string_view sql) const { return Statement(db_, sql); }

void Database::exec(const char* sql) const {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(std::string("SQL failed: ") + msg);
  }
}

int Database::userVersion() const {
  Statement s(db_, "PRAGMA user_version");
  s.next();
  return static_cast<int>(s.int64(0));
}

void Database::setUserVersion(int version) const {
  // PRAGMA takes no placeholders; the value is an integer we produce.
  exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                              nullptr);
  if (rc != SQLITE_OK) throw Error(std::string("cannot prepare SQL: ") + sqlite3_errmsg(db) + " in: " + std::string(sql));
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::checkIndex(int index) const {
  if (index < 1 || index > sqlite3_bind_parameter_count(stmt_))
    throw Error("bind index " + std::to_string(index) + " out of range for: " + sqlite3_sql(stmt_));
}

void Statement::check(int rc, const char* what) const {
  if (rc != SQLITE_OK) throw Error(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::int64_t v) {
  checkIndex(index);
  check(sqlite3_bind_int64(stmt_, index, v), "bind");
  return *this;
}

Statement& Statement::bind(int index, double v) {
  checkIndex(index);
  check(sqlite3_bind_double(stmt_, index, v), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  checkIndex(index);
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before the
  // step.
  check(sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT), "bind");
  return *this;
}

Statement& Statement::bindNull(int index) {
  checkIndex(index);
  check(sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

bool Statement::next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error(std::string("SQL step failed: ") + sqlite3_errmsg(db_));
}

void Statement::run() {
  while (next()) {
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values; without this, a parameter left unbound next time would reuse
  // the old value instead of NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked after the text, since fetching the text may convert the value. NULL comes
  // back as an empty string.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Transaction::Transaction(const Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Reached only when COMMIT succeeded; after a failed one the destructor still tries to roll
  // back.
  done_ = true;
}

} // namespace fs::db
