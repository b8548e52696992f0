/*
 * Stores pairing codes and the devices paired with them, using statements prepared once per store.
 * A code is put in place by replaceCode, charged by takeTry and spent by pairWithCode, which adds
 * the device in the same transaction. The conditions for these steps sit in the UPDATEs
 * themselves, and the number of changed rows tells whether the step took place.
 */
#include "store/devices.h"

#include <memory>

namespace fs {

struct DeviceStore::Statements {
  explicit Statements(const db::Database& d)
      : clearCodes(d.prepare("DELETE FROM pairing_codes")),
        addCode(d.prepare("INSERT INTO pairing_codes (sealed_code, created_at, expires_at, tries_left) "
                          "VALUES (?1, ?2, ?3, ?4)")),
        latestCode(d.prepare("SELECT id, sealed_code, created_at, expires_at, tries_left, used_at "
                             "FROM pairing_codes ORDER BY id DESC LIMIT 1")),
        takeTry(d.prepare("UPDATE pairing_codes SET tries_left = tries_left - 1 WHERE id = ?1 AND tries_left > 0 "
                          "AND used_at IS NULL AND expires_at > ?2")),
        useCode(d.prepare("UPDATE pairing_codes SET used_at = ?2 WHERE id = ?1 AND used_at IS NULL "
                          "AND expires_at > ?2")),
        addDevice(d.prepare("INSERT INTO devices (id, sealed_key, name, device_class, origin, paired_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
        deviceById(d.prepare(std::string("SELECT ") + kColumns + " FROM devices WHERE id = ?1")),
        paired(d.prepare(std::string("SELECT ") + kColumns +
                         " FROM devices WHERE revoked_at IS NULL ORDER BY paired_at DESC, id")),
        revoke(d.prepare("UPDATE devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL")),
        touch(d.prepare("UPDATE devices SET last_seen = ?2 WHERE id = ?1")) {}

  // readDevice picks these columns by position, so a change of order here has to be made there
  // too.
  static constexpr const char* kColumns =
      "id, sealed_key, name, device_class, origin, paired_at, last_seen, revoked_at";
  db::Statement clearCodes, addCode, latestCode, takeTry, useCode, addDevice, deviceById, paired, revoke, touch;
};

namespace {

Device readDevice(db::Statement& s) {
  Device d;
  d.id = s.text(0);
  d.sealedKey = s.text(1);
  d.name = s.text(2);
  d.deviceClass = s.text(3);
  d.origin = s.text(4);
  d.pairedAt = s.int64(5);
  d.lastSeen = s.optInt64(6);
  d.revokedAt = s.optInt64(7);
  return d;
}

} // namespace

// Only a reference to the database is kept, so it must outlive the store.
DeviceStore::DeviceStore(const db::Database& database)
    : db_(database), st_(std::make_unique<Statements>(database)) {}

DeviceStore::~DeviceStore() = default;

std::int64_t DeviceStore::replaceCode(const std::string& sealedCode, std::int64_t nowMs, std::int64_t expiresAtMs,
                                      int tries) {
  // Delete and insert share one transaction: if the insert fails, the earlier code is still there.
  db::Transaction tx(db_);
  {
    db::Use clear(st_->clearCodes);
    clear->run();
  }
  db::Use add(st_->addCode);
  add->bind(1, sealedCode).bind(2, nowMs).bind(3, expiresAtMs).bind(4, tries).run();
  std::int64_t id = db_.lastInsertId();
  tx.commit();
  return id;
}

// Used and expired codes are returned as well; the caller has to look at usedAt, expiresAt and
// triesLeft.
std::optional<PairingCode> DeviceStore::latestCode() {
  db::Use s(st_->latestCode);
  if (!s->next()) return std::nullopt;
  PairingCode c;
  c.id = s->int64(0);
  c.sealedCode = s->text(1);
  c.createdAt = s->int64(2);
  c.expiresAt = s->int64(3);
  c.triesLeft = s->int64(4);
  c.usedAt = s->optInt64(5);
  return c;
}

// Check and decrement are one UPDATE, so two callers cannot both take the last try. With
// tries_left at 1 the first call leaves 0 and returns true; the next matches no row and returns
// false.
bool DeviceStore::takeTry(std::int64_t codeId, std::int64_t nowMs) {
  db::Use s(st_->takeTry);
  s->bind(1, codeId).bind(2, nowMs).run();
  return db_.changes() == 1;
}

// tries_left is not checked here, so a code whose last try takeTry has just used, leaving 0, can
// still pair.
bool DeviceStore::pairWithCode(std::int64_t codeId, const Device& d, std::int64_t nowMs) {
  db::Transaction tx(db_);
  {
    db::Use use(st_->useCode);
    use->bind(1, codeId).bind(2, nowMs).run();
    // Leaving here destroys the uncommitted transaction, which rolls back. A throwing insert below
    // likewise undoes the code's used_at.
    if (db_.changes() != 1) return false;
  }
  db::Use s(st_->addDevice);
  s->bind(1, d.id).bind(2, d.sealedKey).bind(3, d.name).bind(4, d.deviceClass).bind(5, d.origin).bind(6, d.pairedAt);
  s->run();
  tx.commit();
  return true;
}

// Finds revoked devices too, with revokedAt set, because revoke keeps the row.
std::optional<Device> DeviceStore::deviceById(const std::string& id) {
  db::Use s(st_->deviceById);
  s->bind(1, id);
  if (!s->next()) return std::nullopt;
  return readDevice(*s);
}

std::vector<Device> DeviceStore::pairedDevices() {
  db::Use s(st_->paired);
  std::vector<Device> out;
  while (s->next()) out.push_back(readDevice(*s));
  return out;
}

bool DeviceStore::revoke(const std::string& id, std::int64_t nowMs) {
  db::Use s(st_->revoke);
  s->bind(1, id).bind(2, nowMs).run();
  return db_.changes() == 1;
}

// An unknown id changes nothing and is not reported.
void DeviceStore::touch(const std::string& id, std::int64_t nowMs) {
  db::Use s(st_->touch);
  s->bind(1, id).bind(2, nowMs).run();
}

} // namespace fs
