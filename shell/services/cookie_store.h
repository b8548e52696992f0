// The HTTP service's cookie jar and its file. The file is private to the
// shell: a JSON list of cookies. It is loaded once (an unreadable or malformed
// file means an empty jar) and rewritten in the background after changes,
// atomically (temporary file, then rename), so that a crash never leaves a
// torn file.
#pragma once

#include "app/glib_ptr.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <libsoup/soup.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell::http {

struct CookieFree {
  void operator()(SoupCookie* c) const noexcept { soup_cookie_free(c); }
};
using CookiePtr = std::unique_ptr<SoupCookie, CookieFree>;

// The file's text for these cookies (session cookies included).
std::string serialize_cookies(const std::vector<SoupCookie*>& cookies);

// The cookies in a file's text; malformed entries and cookies that expired
// before `now_unix` are skipped, a malformed file gives none.
std::vector<CookiePtr> parse_cookies(std::string_view text, std::int64_t now_unix);

class CookieStore {
public:
  // Loads the jar from `file`, creating the directory and an empty file when missing.
  explicit CookieStore(std::filesystem::path file);
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;
  ~CookieStore();

  SoupCookieJar* jar() const { return jar_.get(); }
  const std::filesystem::path& file() const { return file_; }

  // Blocks until no write is running or waiting (at most `bound`). True when idle.
  bool wait_for_writes(std::chrono::milliseconds bound);

private:
  static void on_changed(SoupCookieJar*, SoupCookie*, SoupCookie*, gpointer self);
  static void write_loop(GTask*, gpointer, gpointer self, GCancellable*);
  void schedule_write();
  void write_now();

  std::filesystem::path file_;
  GRef<SoupCookieJar> jar_;
  gulong changed_handler_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool dirty_ = false;
  bool writing_ = false;
};

} // namespace shell::http
