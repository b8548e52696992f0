/*
 * Keeps a libsoup cookie jar and a JSON file in step. The constructor fills the jar through
 * parse_cookies before it connects the jar's "changed" signal; from then on a change only sets a
 * flag, and one background task at a time writes the whole jar out through serialize_cookies.
 * dirty_ and writing_, guarded by mutex_, pass changes between the signal handler and that task,
 * and idle_ tells waiters when both are clear.
 */
#include "services/cookie_store.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace shell::http {

namespace {

const char* same_site_name(SoupSameSitePolicy policy) {
  switch (policy) {
  case SOUP_SAME_SITE_POLICY_STRICT:
    return "Strict";
  case SOUP_SAME_SITE_POLICY_LAX:
    return "Lax";
  case SOUP_SAME_SITE_POLICY_NONE:
    break;
  }
  return "None";
}

// The inverse of same_site_name. Unknown text, including a different letter case such as "lax",
// gives the None policy.
SoupSameSitePolicy same_site_policy(std::string_view name) {
  if (name == "Strict") return SOUP_SAME_SITE_POLICY_STRICT;
  if (name == "Lax") return SOUP_SAME_SITE_POLICY_LAX;
  return SOUP_SAME_SITE_POLICY_NONE;
}

// A boolean field: its value, false when absent or null, nothing for any other type.
std::optional<bool> flag(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

} // namespace

std::string serialize_cookies(const std::vector<SoupCookie*>& cookies) {
  nlohmann::json list = nlohmann::json::array();
  for (SoupCookie* c : cookies) {
    // Null for a session cookie; it is written as a JSON null, which parse_cookies reads back as
    // "no expiry".
    GDateTime* expires = soup_cookie_get_expires(c);
    list.push_back({
        {"domain", soup_cookie_get_domain(c)},
        {"path", soup_cookie_get_path(c)},
        {"name", soup_cookie_get_name(c)},
        {"value", soup_cookie_get_value(c)},
        {"expires", expires ? nlohmann::json(g_date_time_to_unix(expires)) : nlohmann::json(nullptr)},
        {"secure", soup_cookie_get_secure(c) != FALSE},
        {"httpOnly", soup_cookie_get_http_only(c) != FALSE},
        {"sameSite", same_site_name(soup_cookie_get_same_site_policy(c))},
    });
  }
  // The replace handler substitutes U+FFFD for bytes that are not valid UTF-8. With the default
  // handler, one such cookie value would make dump throw and nothing would be written.
  return list.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<CookiePtr> parse_cookies(std::string_view text, std::int64_t now_unix) {
  std::vector<CookiePtr> out;
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // in the empty result below.
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    // Points into `list`, which outlives the loop, so nothing is copied. Null means the field is
    // absent or not a string.
    auto str = [&](const char* k) -> const std::string* {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string *domain = str("domain"), *path = str("path"), *name = str("name"), *value = str("value");
    if (!domain || !path || !name || !value || domain->empty()) continue;
    auto expires = e.find("expires");
    std::optional<std::int64_t> expiry;
    // Absent or null means a session cookie. Any other type, a fractional number included, drops
    // the entry instead of turning it into a session cookie.
    if (expires != e.end() && expires->is_number_integer()) expiry = expires->get<std::int64_t>();
    else if (expires != e.end() && !expires->is_null()) continue;
    // An expiry equal to now already counts as expired: with now 1000, 1000 is skipped and 1001 is
    // kept.
    if (expiry && *expiry <= now_unix) continue;
    // A max age of -1 makes a session cookie; a stored expiry is then set on top of it.
    CookiePtr cookie(soup_cookie_new(name->c_str(), value->c_str(), domain->c_str(), path->c_str(), -1));
    if (expiry) {
      GDateTime* dt = g_date_time_new_from_unix_utc(*expiry);
      // GLib gives null for a time outside the years it can represent; the entry is skipped.
      if (!dt) continue;
      soup_cookie_set_expires(cookie.get(), dt);
      g_date_time_unref(dt);
    }
    // A flag is a boolean or absent; any other value makes the entry malformed.
    std::optional<bool> secure = flag(e, "secure"), http_only = flag(e, "httpOnly");
    if (!secure || !http_only) continue;
    soup_cookie_set_secure(cookie.get(), *secure);
    soup_cookie_set_http_only(cookie.get(), *http_only);
    if (const std::string* s = str("sameSite")) soup_cookie_set_same_site_policy(cookie.get(), same_site_policy(*s));
    out.push_back(std::move(cookie));
  }
  return out;
}

CookieStore::CookieStore(std::filesystem::path file) : file_(std::move(file)) {
  jar_ = adopt_gref(soup_cookie_jar_new());
  soup_cookie_jar_set_accept_policy(jar_.get(), SOUP_COOKIE_JAR_ACCEPT_ALWAYS);

  g_mkdir_with_parents(file_.parent_path().c_str(), 0700);
  char* contents = nullptr;
  gsize length = 0;
  if (g_file_get_contents(file_.c_str(), &contents, &length, nullptr)) {
    GCharPtr owned(contents);
    for (CookiePtr& c : parse_cookies(std::string_view(contents, length), g_get_real_time() / G_USEC_PER_SEC))
      soup_cookie_jar_add_cookie(jar_.get(), c.release());
  }
  // Runs only when there is no file yet, so the jar is still empty and an empty list is written.
  // An existing file that could not be read or parsed stays as it is until the first change.
  if (!g_file_test(file_.c_str(), G_FILE_TEST_EXISTS)) write_now();
  // Connected after loading, so that adding the stored cookies does not schedule a rewrite of the
  // file they came from.
  changed_handler_ = g_signal_connect(jar_.get(), "changed", G_CALLBACK(on_changed), this);
}

CookieStore::~CookieStore() {
  // Disconnecting first means no further change can start a writer while the wait below lets a
  // running one finish.
  g_signal_handler_disconnect(jar_.get(), changed_handler_);
  wait_for_writes(std::chrono::seconds(10));
}

void CookieStore::on_changed(SoupCookieJar*, SoupCookie*, SoupCookie*, gpointer self) {
  static_cast<CookieStore*>(self)->schedule_write();
}

void CookieStore::schedule_write() {
  std::lock_guard lock(mutex_);
  dirty_ = true;
  if (writing_) return;  // the running writer picks the change up
  writing_ = true;
  // The running thread holds its own reference to the task, so this one may go at the end of the
  // function.
  GRef<GTask> task = adopt_gref(g_task_new(nullptr, nullptr, nullptr, nullptr));
  g_task_set_task_data(task.get(), this, nullptr);
  g_task_run_in_thread(task.get(), write_loop);
}

void CookieStore::write_loop(GTask* task, gpointer, gpointer self, GCancellable*) {
  auto* store = static_cast<CookieStore*>(self);
  for (;;) {
    {
      std::lock_guard lock(store->mutex_);
      if (!store->dirty_) {
        store->writing_ = false;
        store->idle_.notify_all();
        break;
      }
      // Cleared before the write, not after: a change that arrives during write_now sets it again
      // and causes another pass. Several changes during one write cost a single extra write.
      store->dirty_ = false;
    }
    store->write_now();
  }
  g_task_return_boolean(task, TRUE);
}

void CookieStore::write_now() {
  // The list and its cookies are copies owned by this function; they are freed once the text has
  // been built.
  GSList* all = soup_cookie_jar_all_cookies(jar_.get());
  std::vector<SoupCookie*> cookies;
  for (GSList* l = all; l; l = l->next) cookies.push_back(static_cast<SoupCookie*>(l->data));
  const std::string text = serialize_cookies(cookies);
  g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  // GLib writes a temporary file beside the target, syncs it and renames it over the target.
  GErrorOut error;
  if (!g_file_set_contents_full(file_.c_str(), text.data(), static_cast<gssize>(text.size()),
                                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                   G_FILE_SET_CONTENTS_DURABLE),
                                0600, error.out()))
    g_warning("writing the cookie file failed: %s", error.message());
}

bool CookieStore::wait_for_writes(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, bound, [&] { return !writing_ && !dirty_; });
}

} // namespace shell::http
