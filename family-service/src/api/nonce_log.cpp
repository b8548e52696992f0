#include "api/nonce_log.h"

namespace fs {

namespace {
constexpr unsigned kForgetEvery = 256;
}

NonceLog::NonceLog(const std::string& path) : db_(path) {
  db_.exec("CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, forget_at INTEGER NOT NULL) WITHOUT ROWID;"
          "CREATE INDEX IF NOT EXISTS nonces_by_forget_at ON nonces(forget_at)");
  insert_ = db_.prepare("INSERT OR REPLACE INTO nonces (nonce, forget_at) VALUES (?, ?)");
  forget_ = db_.prepare("DELETE FROM nonces WHERE forget_at < ?");
  select_ = db_.prepare("SELECT nonce, forget_at FROM nonces WHERE forget_at >= ?");
}

std::vector<std::pair<std::string, std::int64_t>> NonceLog::load(std::int64_t nowMs) {
  db::Use(forget_)->bind(1, nowMs).run();
  std::vector<std::pair<std::string, std::int64_t>> out;
  db::Use s(select_);
  s->bind(1, nowMs);
  while (s->next()) out.emplace_back(s->text(0), s->int64(1));
  return out;
}

void NonceLog::add(const std::string& nonce, std::int64_t forgetAtMs, std::int64_t nowMs) {
  db::Use(insert_)->bind(1, nonce).bind(2, forgetAtMs).run();
  if (++addsSinceForget_ >= kForgetEvery) {
    addsSinceForget_ = 0;
    db::Use(forget_)->bind(1, nowMs).run();
  }
}

} // namespace fs
