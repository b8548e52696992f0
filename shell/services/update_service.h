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

// A downloaded package: a file of its own in a private temporary folder
// (mode 0700, the file 0600), removed with the folder when this goes away.
class DownloadedPackage {
public:
  // Creates the folder and the empty file "package<suffix>", open for writing.
  static DownloadedPackage create(std::string_view suffix);
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }  // open for reading and writing
  std::uint64_t size() const { return size_; }
  void append(const char* data, std::size_t size);

private:
  DownloadedPackage() = default;
  void remove() noexcept;
  std::string folder_, path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class Updater {
public:
  explicit Updater(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }

  // Nothing when the feed has no newer release. Throws UpdateError.
  std::optional<FoundUpdate> check(const CheckOptions& options, GCancellable* cancellable) const;

  // The package, streamed to a private file, at most download_cap() of the
  // feed's declared size, and verified from that file against the update's
  // signature, whose trusted comment must name the offered version and this
  // platform (see check_signed_release). Throws UpdateError.
  DownloadedPackage download(const FoundUpdate& update, const RequestOptions& options, const Progress& progress,
                             GCancellable* cancellable) const;

  // Installs a verified package by the running shell's package kind. Throws UpdateError.
  void install(const DownloadedPackage& package, GCancellable* cancellable) const;

  // Both, as the page's update does. Throws UpdateError.
  void download_and_install(const FoundUpdate& update, const RequestOptions& options, const Progress& progress,
                            GCancellable* cancellable) const;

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
// The same with the new contents written by `write` to the open file.
void replace_file_atomically(const std::filesystem::path& target, const std::function<void(int fd)>& write);

} // namespace shell::update
