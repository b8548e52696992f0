/*
 * Keeps the pairing in two places: a JSON file that outlives the run and a shared pointer to an
 * immutable record that the rest of the shell reads. Loading and saving touch only the file, and
 * set_current only the memory, so callers must do both and choose the order. The page policy is
 * worked out from the record in memory at each call. Certificate pinning is handed over to the
 * main thread.
 */
#include "services/pairing_store.h"

#include "build_config.h"
#include "app/glib_ptr.h"
#include "app/paths.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <mutex>
#include <stdexcept>

namespace shell::pairing_store {

namespace {

// Guards only the pointer. The record behind it is const and is replaced whole, never edited.
std::mutex state_lock;
std::shared_ptr<const pairing_rules::PairingRecord> state;

} // namespace

std::shared_ptr<const pairing_rules::PairingRecord> load(const std::filesystem::path& file) {
  gchar* raw = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &raw, &size, nullptr)) return nullptr;
  GCharPtr text(raw);
  // Damaged JSON gives a discarded value instead of an exception, and record_from_json then turns
  // it down like any other bad record.
  const auto json = nlohmann::json::parse(std::string_view(text.get(), size), nullptr, false);
  auto record = pairing_rules::record_from_json(json);
  if (!record) {
    g_message("[pairing] %s is not a pairing; ignored", file.c_str());
    return nullptr;
  }
  return std::make_shared<const pairing_rules::PairingRecord>(std::move(*record));
}

void save(const std::filesystem::path& file, const pairing_rules::PairingRecord& record) {
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0)
    throw std::runtime_error("cannot create " + file.parent_path().string());
  const std::string text = pairing_rules::record_to_json(record).dump(2) + "\n";
  GErrorOut error;
  if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out()))
    throw std::runtime_error(std::string("cannot write the pairing: ") + error.message());
}

void remove(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// Returns its own reference, so a caller's record stays valid after set_current puts another in
// force.
std::shared_ptr<const pairing_rules::PairingRecord> current() {
  std::lock_guard lock(state_lock);
  return state;
}

void set_current(std::shared_ptr<const pairing_rules::PairingRecord> record) {
  std::lock_guard lock(state_lock);
  state = std::move(record);
}

bool built_in_service() { return std::string_view(PAVOLI_SERVICE_BASE_URL) != ""; }

namespace {
std::function<void(const pairing_rules::PairingRecord&)> view_pinner;  // main thread only
}

void set_view_pinner(std::function<void(const pairing_rules::PairingRecord&)> pinner) { view_pinner = std::move(pinner); }

void pin_in_view(std::shared_ptr<const pairing_rules::PairingRecord> record) {
  // A pairing over loopback http has no certificate to pin.
  if (!record || record->certificate_pem.empty()) return;
  // GLib carries a plain pointer, so a heap copy of the shared pointer keeps the record alive
  // until the callback has run; the destroy function then deletes that copy.
  auto* data = new std::shared_ptr<const pairing_rules::PairingRecord>(std::move(record));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        const auto& r = *static_cast<std::shared_ptr<const pairing_rules::PairingRecord>*>(p);
        if (view_pinner) view_pinner(*r);
        return G_SOURCE_REMOVE;
      },
      data, +[](gpointer p) { delete static_cast<std::shared_ptr<const pairing_rules::PairingRecord>*>(p); });
}

PagePolicy current_page_policy(const PagePolicy& build_policy) {
  const auto record = current();
  return record ? pairing_rules::paired_page_policy(build_policy, *record) : build_policy;
}

std::string page_policy_in_force_text() {
  // Also replaces the record in force, because current_page_policy reads it from there.
  set_current(load(current_app_paths().app_config / file_name));
  return serialise_policy(current_page_policy(build_page_policy()));
}

} // namespace shell::pairing_store
