/*
 * Stores each nonce with its owner and the time after which it may be dropped. load reads back the
 * live ones, add writes one and sometimes clears old rows.
 */
#include "api/nonce_log.h"

namespace fs {

namespace {
constexpr unsigned kForgetEvery = 256;
}

// The old table is created if missing so that the copy and the drop work on every start; on a new
// file they move nothing. The transaction keeps a crash from dropping nonces that were not copied.
NonceLog::NonceLog(const std::string& path) : db_(path) {
  // Nonces kept before they had owners are taken over without one.
  db_.exec("CREATE TABLE IF NOT EXISTS owned_nonces (nonce TEXT PRIMARY KEY, family TEXT NOT NULL, token TEXT NOT NULL,"
          " forget_at INTEGER NOT NULL) WITHOUT ROWID;"
          "CREATE INDEX IF NOT EXISTS owned_nonces_by_forget_at ON owned_nonces(forget_at);"
          "CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, forget_at INTEGER NOT NULL) WITHOUT ROWID;"
          "BEGIN;"
          "INSERT OR IGNORE INTO owned_nonces SELECT nonce, '', '', forget_at FROM nonces;"
          "DROP TABLE nonces;"
          "COMMIT");
  insert_ = db_.prepare("INSERT OR REPLACE INTO owned_nonces (nonce, family, token, forget_at) VALUES (?, ?, ?, ?)");
  forget_ = db_.prepare("DELETE FROM owned_nonces WHERE forget_at < ?");
  select_ = db_.prepare("SELECT nonce, family, token, forget_at FROM owned_nonces WHERE forget_at >= ?");
}

std::vector<NonceLog::Kept> NonceLog::load(std::int64_t nowMs) {
  // A nonce due exactly at nowMs survives: the delete uses <, the select >=.
  db::Use(forget_)->bind(1, nowMs).run();
  std::vector<Kept> out;
  db::Use s(select_);
  s->bind(1, nowMs);
  while (s->next()) out.push_back({s->text(0), {s->text(1), s->text(2)}, s->int64(3)});
  return out;
}

void NonceLog::add(const std::string& nonce, const NonceOwner& owner, std::int64_t forgetAtMs, std::int64_t nowMs) {
  db::Use(insert_)->bind(1, nonce).bind(2, owner.family).bind(3, owner.token).bind(4, forgetAtMs).run();
  // Every 256th add pays for the cleanup.
  if (++addsSinceForget_ >= kForgetEvery) {
    addsSinceForget_ = 0;
    db::Use(forget_)->bind(1, nowMs).run();
  }
}

} // namespace fs
