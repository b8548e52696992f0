// The update service: asks the update feed, downloads the package, checks its
// minisign signature and installs it. `Updater` does the work without the
// bridge (the commands are thin wrappers), so it runs in tests against a
// loopback feed with its own key and a scratch AppImage.
#pragma once

#include "app/glib_ptr.h"
#include "services/update_rules.h"

#include <filesystem>
#include <functional>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell::update {

struct UpdaterConfig {
  std::string feed_url_template;
  std::string public_key;       // minisign public key; empty = updates are refused
  std::string current_version;  // the running shell's version
  std::string os = "linux";
  std::string arch = "x86_64";
  BundleType bundle = BundleType::none;  // what the running shell was installed from
  std::string appimage_path;             // the running AppImage file (AppImage installs only)
  std::string user_agent;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  Headers headers;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::string> proxy;
};

struct CheckOptions : RequestOptions {
  std::optional<std::string> target;  // the platform key to look up instead of "<os>-<arch>"
  bool allow_downgrades = false;
};

struct FoundUpdate {
  Release release;
  Download download;
  std::string current_version;
  std::vector<std::string> targets;  // the platform keys its package may be signed for
  bool allow_downgrades = false;
};

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started = [](auto) {};
  std::function<void(std::size_t chunk_length)> chunk = [](auto) {};
  std::function<void()> finished = [] {};
};

class Updater {
public:
  explicit Updater(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }

  // Nothing when the feed has no newer release. Throws UpdateError.
  std::optional<FoundUpdate> check(const CheckOptions& options, GCancellable* cancellable) const;

  // The package's bytes, verified against the update's signature, whose
  // trusted comment must name the offered version and this platform (see
  // check_signed_release). Throws UpdateError.
  std::string download(const FoundUpdate& update, const RequestOptions& options, const Progress& progress,
                       GCancellable* cancellable) const;

  // Installs verified bytes by the running shell's package kind. Throws UpdateError.
  void install(const std::string& bytes, GCancellable* cancellable) const;

private:
  SoupSession* session_for(const RequestOptions& options, GRef<SoupSession>& owned) const;

  UpdaterConfig config_;
  GRef<SoupSession> session_;
};

// The updater's user agent: "pavoli-kids-updater/<version>".
std::string updater_user_agent(std::string_view version);

// Runs a package installer with administrator rights: through pkexec when
// there is one and it can be used, else with the user's password from a
// graphical prompt (zenity or kdialog) given to "sudo -S" on its standard
// input. The password only ever lives in one locked buffer that is wiped.
// Programs are looked up on PATH. Throws UpdateError.
void run_elevated(const std::vector<std::string>& installer, GCancellable* cancellable);

// Writes `bytes` beside `target` and moves the new file over it in one step,
// with the old file's permissions; a process killed on the way leaves the
// whole old file (and a scratch file the next attempt removes). Throws
// UpdateError.
void replace_file_atomically(const std::filesystem::path& target, const std::string& bytes);

} // namespace shell::update
