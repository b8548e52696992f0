// A small owner of an SQLite connection and its prepared statements.
// Every value goes through a placeholder; statements reset when a Step scope ends.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace fs::db {

class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Statement;

class Database {
public:
  // Opens (creating when needed) the database file with WAL, foreign keys and
  // a busy timeout. Throws Error.
  explicit Database(const std::string& path);
  Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }
  Statement prepare(std::string_view sql) const;
  // Runs statements without parameters (schema changes).
  void exec(const char* sql) const;
  int userVersion() const;
  void setUserVersion(int version) const;
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

private:
  sqlite3* db_ = nullptr;
};

// A prepared statement. bind() counts from 1 like SQLite and checks the
// parameter count; run()/next() step it; reset() makes it reusable.
class Statement {
public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    std::swap(db_, o.db_);
    std::swap(stmt_, o.stmt_);
    return *this;
  }
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bindNull(int index);
  template <typename T> Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bindNull(index);
  }

  // Steps once: true when a row is available.
  bool next();
  // Steps to completion (for statements without rows).
  void run();
  void reset();

  bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string text(int column) const;
  std::optional<std::int64_t> optInt64(int column) const {
    return isNull(column) ? std::nullopt : std::optional<std::int64_t>(int64(column));
  }
  std::optional<double> optReal(int column) const {
    return isNull(column) ? std::nullopt : std::optional<double>(real(column));
  }

private:
  void checkIndex(int index) const;
  void check(int rc, const char* what) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so that the next use starts clean
// even if this one threw.
class Use {
public:
  explicit Use(Statement& s) : s_(s) { s_.reset(); }
  ~Use() { s_.reset(); }
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

private:
  Statement& s_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless commit() was called.
class Transaction {
public:
  explicit Transaction(const Database& db);
  Transaction(const Transaction&) = delete;
  ~Transaction();
  void commit();

private:
  const Database& db_;
  bool done_ = false;
};

} // namespace fs::db
