/*
 * Checks a feed for a newer release, downloads the package, verifies it and installs it, and
 * registers these steps as commands for the page. Data flows from Updater::check, whose
 * FoundUpdate carries the download, the accepted targets and the downgrade choice, to download,
 * which hands back a temporary file only after its signature and trusted comment pass, and then to
 * install. Deb and rpm packages go through an elevated installer; an AppImage is swapped in by
 * rename. Between commands the page holds resource handles, and the single Updater must be created
 * by the start-up hook before a command runs.
 */
#include "services/update_service.h"

#include "app/context.h"
#include "app/glib_ptr.h"
#include "app/release_settings.h"
#include "app/service_registry.h"
#include "bridge/command.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>


namespace shell {

namespace update {

namespace {

// Upper bound for one read of the download, and so for one progress event: a 1 MiB package brings
// at least 16 of them.
constexpr std::size_t read_size = 64 * 1024;

// With no package kind the suffix is empty, so the temporary file is called just "package";
// otherwise the kind's name follows a dot.
std::string package_suffix(BundleType kind) {
  return kind == BundleType::none ? std::string() : "." + std::string(bundle_type_name(kind));
}

// Decided when the shell is compiled, not by asking the machine: an x86_64 build answers "x86_64"
// wherever it runs. The value ends up in the feed address and in the platform key, so it has to
// match the names the feed uses.
std::string_view machine_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// Builds a GET request; a URL that libsoup cannot parse gives a null message and becomes an
// UpdateError.
GRef<SoupMessage> get_message(const std::string& url, const char* accept, const std::string& user_agent,
                              const Headers& headers) {
  GRef<SoupMessage> message = adopt_gref(soup_message_new("GET", url.c_str()));
  if (!message) throw UpdateError("invalid URL: " + url);
  SoupMessageHeaders* h = soup_message_get_request_headers(message.get());
  soup_message_headers_replace(h, "Accept", accept);
  soup_message_headers_replace(h, "User-Agent", user_agent.c_str());
  // The caller's headers come last and replace by name, so they can override Accept and
  // User-Agent. If the list names a header twice, the later value wins.
  for (const auto& [name, value] : headers) soup_message_headers_replace(h, name.c_str(), value.c_str());
  return message;
}

// Deletes a scratch file unless it has been moved into place.
class ScratchFile {
public:
  explicit ScratchFile(std::string path) : path_(std::move(path)) {}
  ScratchFile(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (!path_.empty()) g_unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // To be called once the file has its final name. An empty path is the mark for "nothing to
  // delete", which the destructor tests.
  void keep() { path_.clear(); }

private:
  std::string path_;
};

// Loops because write may accept fewer bytes than asked: with 100 bytes and a first result of 60,
// the next call starts at offset 60. An interrupted call is repeated. `path` serves the error text
// alone.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw UpdateError("cannot write " + path + ": " + g_strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Owns one descriptor, with -1 meaning none. release() passes ownership on without closing, while
// close() returns the system call's result so that a caller can notice a late write error.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // The field is set to -1 before the call, so the destructor does not close the same number
  // again, even when this close fails.
  int close() { return ::close(std::exchange(fd_, -1)); }

private:
  int fd_;
};

// Runs a program (argv, no shell) and waits for it: its exit status, or -1
// when it did not exit normally.
int run_program(const std::vector<std::string>& argv, GCancellable* cancellable) {
  std::vector<const char*> args;
  // The array borrows the strings' own memory, so `argv` must outlive the spawn call; GLib expects
  // the null entry at the end.
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GErrorOut error;
  GRef<GSubprocess> process = adopt_gref(g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_NONE, error.out()));
  if (!process) throw UpdateError("cannot start " + argv.front() + ": " + error.message());
  GErrorOut wait_error;
  // This blocks the calling thread until the program ends or `cancellable` fires. Success here
  // says only that the wait worked; the exit status is looked at separately.
  if (!g_subprocess_wait(process.get(), cancellable, wait_error.out()))
    throw UpdateError("running " + argv.front() + " failed: " + wait_error.message());
  // GLib allows the exit status to be read only after a normal exit, hence the test first. A
  // program killed by a signal gives -1, which callers comparing with 0 treat as failure.
  return g_subprocess_get_if_exited(process.get()) ? g_subprocess_get_exit_status(process.get()) : -1;
}

bool have_program(const char* name) {
  GCharPtr path(g_find_program_in_path(name));
  return path != nullptr;
}

// A fixed-size buffer in locked memory that is wiped when it goes away
// (sodium_malloc / sodium_free). It never grows, so no copy is left behind.
class SecretBuffer {
public:
  // sodium_init may be called repeatedly and reports a negative value only on failure, so each
  // buffer can make sure of it. When allocation fails the constructor throws, and no object with a
  // null pointer exists.
  explicit SecretBuffer(std::size_t capacity)
      : data_(sodium_init() < 0 ? nullptr : static_cast<char*>(sodium_malloc(capacity))), capacity_(capacity) {
    if (!data_) throw UpdateError("cannot allocate memory for the password");
  }
  SecretBuffer(const SecretBuffer&) = delete;
  ~SecretBuffer() { sodium_free(data_); }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  // Neither this nor drop_last checks bounds. Callers write at data() + size(), at most room()
  // bytes, before growing, and must not drop from an empty buffer.
  void grow_by(std::size_t n) { size_ += n; }
  void drop_last() { --size_; }

private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Includes the newline that run_elevated appends, so at most 4095 bytes of prompt output are
// accepted.
constexpr std::size_t password_capacity = 4096;

// Runs the graphical password prompt; its standard output is read straight
// into `password`. False when it was cancelled.
bool ask_password(const std::vector<std::string>& prompt, SecretBuffer& password, GCancellable* cancellable) {
  std::vector<const char*> args;
  for (const auto& a : prompt) args.push_back(a.c_str());
  args.push_back(nullptr);
  GErrorOut error;
  GRef<GSubprocess> process =
      adopt_gref(g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
  if (!process) throw UpdateError("cannot start " + prompt.front() + ": " + error.message());
  GInputStream* out = g_subprocess_get_stdout_pipe(process.get());
  bool too_long = false;
  while (true) {
    // Tested before reading, because a read of zero bytes returns 0 and would look like the end of
    // the output. A full buffer is therefore treated as too long, even if nothing more was coming.
    if (password.room() == 0) {
      too_long = true;
      break;
    }
    GErrorOut read_error;
    const gssize n = g_input_stream_read(out, password.data() + password.size(), password.room(), cancellable,
                                         read_error.out());
    if (n < 0) {
      // Without this the prompt's window could stay open after the command has already failed, for
      // instance when the read was cancelled.
      g_subprocess_force_exit(process.get());
      throw UpdateError("reading the password failed: " + std::string(read_error.message()));
    }
    if (n == 0) break;
    password.grow_by(static_cast<std::size_t>(n));
  }
  // The prompt is stopped first so that the wait below ends promptly; the error is thrown only
  // after that wait.
  if (too_long) g_subprocess_force_exit(process.get());
  GErrorOut wait_error;
  if (!g_subprocess_wait(process.get(), cancellable, wait_error.out()))
    throw UpdateError("running " + prompt.front() + " failed: " + wait_error.message());
  if (too_long) throw UpdateError("the password is too long");
  return g_subprocess_get_if_exited(process.get()) && g_subprocess_get_exit_status(process.get()) == 0;
}

// Runs `argv` with `input` on its standard input. The bytes go into a pipe
// before the program starts (they fit in the pipe's buffer), so nothing is
// copied and a program that ends without reading cannot raise SIGPIPE here.
int run_with_input(const std::vector<std::string>& argv, std::string_view input, GCancellable* cancellable) {
  int fds[2];
  GErrorOut pipe_error;
  if (!g_unix_open_pipe(fds, FD_CLOEXEC, pipe_error.out()))
    throw UpdateError("cannot make a pipe: " + std::string(pipe_error.message()));
  // Both ends get an owner at once, so a failed write or spawn leaves no descriptor open. The read
  // end is still open during the write, which is what rules out SIGPIPE.
  Fd read_end(fds[0]), write_end(fds[1]);
  write_all(write_end.get(), input, "the installer's input");
  // Closed before the program starts, so that it meets the end of its input after the last byte
  // instead of waiting for more.
  write_end.close();
  GRef<GSubprocessLauncher> launcher = adopt_gref(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  // The launcher takes ownership of the descriptor, hence release() and not get(); otherwise it
  // would be closed twice.
  g_subprocess_launcher_take_stdin_fd(launcher.get(), read_end.release());
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GErrorOut error;
  GRef<GSubprocess> process = adopt_gref(g_subprocess_launcher_spawnv(launcher.get(), args.data(), error.out()));
  if (!process) throw UpdateError("cannot start " + argv.front() + ": " + error.message());
  GErrorOut wait_error;
  if (!g_subprocess_wait(process.get(), cancellable, wait_error.out()))
    throw UpdateError("running " + argv.front() + " failed: " + wait_error.message());
  return g_subprocess_get_if_exited(process.get()) ? g_subprocess_get_exit_status(process.get()) : -1;
}

} // namespace

// Tries pkexec first and falls back to a password prompt with sudo only if pkexec itself could not
// be used. It returns normally only when the elevated command ended with status 0; every other
// ending throws. It blocks throughout, including while the user types.
void run_elevated(const std::vector<std::string>& installer, GCancellable* cancellable) {
  if (have_program("pkexec")) {
    const int status = run_program(elevated_command(true, installer), cancellable);
    if (status == 0) return;
    // Status 126 or 127 moves on to the prompt. Another non-zero status, say 1, is reported at
    // once, so an installer that ran and failed is not started a second time through sudo.
    if (!pkexec_unusable(status))
      throw UpdateError("the update was not installed: " + installer.front() + " through pkexec ended with status " +
                        std::to_string(status));
    // No agent, or the authentication failed: ask for the password instead.
  }
  auto prompt = password_prompt_command(have_program("zenity"), have_program("kdialog"));
  if (!prompt)
    throw UpdateError("the update cannot be installed: no usable pkexec, and no zenity or kdialog to ask for the password");
  SecretBuffer password(password_capacity);
  // The cancelled case must be caught before the buffer is used, since a prompt may have written
  // something before it was dismissed.
  if (!ask_password(*prompt, password, cancellable))
    throw UpdateError("the update was not installed: the password prompt was cancelled");
  // Strips the line ending the prompt printed, so that exactly one newline follows the password:
  // "abc\r\n" becomes "abc" and then "abc\n". An empty answer is sent as a bare newline.
  while (password.size() > 0 && (password.data()[password.size() - 1] == '\n' || password.data()[password.size() - 1] == '\r'))
    password.drop_last();
  // One free byte is needed for the newline. ask_password already rejects a full buffer, so this
  // keeps the write below in bounds should that rule change.
  if (password.room() == 0) throw UpdateError("the password is too long");
  password.data()[password.size()] = '\n';
  password.grow_by(1);
  // The view points into the locked buffer, and run_with_input writes from there straight to the
  // pipe, so no std::string copy of the password is made.
  const int status =
      run_with_input(elevated_command(false, installer), std::string_view(password.data(), password.size()), cancellable);
  if (status != 0)
    throw UpdateError("the update was not installed: " + installer.front() + " through sudo ended with status " +
                      std::to_string(status));
}

namespace {

// Compares the file's first bytes with the kind this shell was packaged as before asking for
// administrator rights, so a wrong format fails without a password prompt.
void install_package(BundleType kind, const DownloadedPackage& package, GCancellable* cancellable) {
  char head[4096];
  // pread leaves the descriptor's offset alone. The format tests look only at the beginning of a
  // package, so 4096 bytes are enough; a failed read gives an empty view, which does not pass as a
  // package.
  const ssize_t got = ::pread(package.fd(), head, sizeof head, 0);
  const std::string_view start(head, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (kind == BundleType::deb && !is_deb_package(start)) {
    g_warning("update is not a valid deb package");
    throw UpdateError("invalid update format: update is not a valid deb package");
  }
  if (kind == BundleType::rpm && !is_rpm_package(start)) {
    g_warning("update is not a valid rpm package");
    throw UpdateError("invalid update format: update is not a valid rpm package");
  }
  run_elevated(installer_command(kind, package.path()), cancellable);
}

} // namespace

std::string updater_user_agent(std::string_view version) { return "pavoli-kids-updater/" + std::string(version); }

void replace_file_atomically(const std::filesystem::path& target, const std::string& bytes) {
  replace_file_atomically(target, [&](int fd) { write_all(fd, bytes, target.string()); });
}

// Writes the new content to a scratch file in the target's own folder and renames it over the
// target, so anyone opening the path finds either the complete old file or the complete new one.
// The target must already exist as a regular file. If `write` or a later step throws, the scratch
// file is deleted and the target stays as it was.
void replace_file_atomically(const std::filesystem::path& target, const std::function<void(int fd)>& write) {
  GStatBuf old{};
  if (g_stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    throw UpdateError("the file to replace is not there: " + target.string());
  // For a target "app.AppImage" the scratch name is ".app.AppImage.update-" plus six random
  // characters. The clean-up below requires exactly that prefix and length, so other files with a
  // similar start are left alone.
  const std::string scratch_prefix = "." + target.filename().string() + ".update-";
  // Leftovers of an attempt that was killed before its rename.
  if (GDir* dir = g_dir_open(target.parent_path().c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir))
      if (std::string_view(name).starts_with(scratch_prefix) && std::strlen(name) == scratch_prefix.size() + 6)
        g_unlink((target.parent_path() / name).c_str());
    g_dir_close(dir);
  }
  // It has to be beside the target, because rename is atomic only within one file system; a file
  // in the temporary folder could be on another.
  std::string tmpl = (target.parent_path() / (scratch_prefix + "XXXXXX")).string();
  const int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw UpdateError("cannot create a file beside " + target.string() + ": " + g_strerror(errno));
  Fd file(fd);
  // Built after g_mkstemp_full, which replaces the X's in place, so that it holds the real name.
  ScratchFile scratch(tmpl);
  write(file.get());
  // The order matters: the mode is copied from the old file, because the scratch file starts as
  // 0600 and an AppImage of mode 0755 must stay executable. The data is then forced to disk before
  // the rename makes it visible, so a crash cannot leave the new name on unwritten content.
  if (fchmod(file.get(), old.st_mode & 07777) != 0 || fsync(file.get()) != 0 || file.close() != 0)
    throw UpdateError("cannot write " + tmpl + ": " + g_strerror(errno));
  if (g_rename(tmpl.c_str(), target.c_str()) != 0)
    throw UpdateError("cannot move the new file into place: " + std::string(g_strerror(errno)));
  scratch.keep();
}

// Creates a fresh private folder with the package file inside. The file is opened for reading as
// well as writing because the signature check and the AppImage copy later use this same
// descriptor.
DownloadedPackage DownloadedPackage::create(std::string_view suffix) {
  DownloadedPackage p;
  GErrorOut error;
  GCharPtr folder(g_dir_make_tmp("pavoli-kids-update-XXXXXX", error.out()));
  if (!folder) throw UpdateError(std::string("cannot create a temporary folder: ") + error.message());
  // Stored before the file is opened, so that if the open fails, the destructor of `p` still
  // removes the folder.
  p.folder_ = folder.get();
  p.path_ = p.folder_ + "/package" + std::string(suffix);
  // O_EXCL refuses a name that already exists, and O_NOFOLLOW refuses a symbolic link in its
  // place.
  p.fd_ = g_open(p.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (p.fd_ < 0) throw UpdateError("cannot create " + p.path_ + ": " + g_strerror(errno));
  return p;
}

// Leaves the source with empty paths and descriptor -1, so its destructor does not delete the file
// that now belongs to this object.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
  // Without this test a self-assignment would delete its own file in remove().
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() { remove(); }

// The file goes before the folder, since rmdir works only on an empty one. Cleared fields make a
// second call harmless; errors are ignored because this runs in the destructor.
void DownloadedPackage::remove() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) g_unlink(path_.c_str());
  if (!folder_.empty()) g_rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

void DownloadedPackage::append(const char* data, std::size_t size) {
  write_all(fd_, std::string_view(data, size), path_);
  // Counted only after the whole chunk is written. Updater::download relies on this total for its
  // size limit and its completeness check.
  size_ += size;
}

Updater::Updater(UpdaterConfig config)
    : config_(std::move(config)), session_(adopt_gref(soup_session_new())) {
  if (config_.user_agent.empty()) config_.user_agent = updater_user_agent(config_.current_version);
}

// Returns the shared session when no timeout or proxy is asked for. Otherwise it makes one for
// this request, so the settings do not affect others. The pointer returned is borrowed: `owned`
// must live as long as the request and its stream.
SoupSession* Updater::session_for(const RequestOptions& options, GRef<SoupSession>& owned) const {
  if (!options.timeout_ms && !options.proxy) return session_.get();
  owned = adopt_gref(soup_session_new());
  if (options.timeout_ms) {
    // Rounds milliseconds up to the whole seconds libsoup takes, with a minimum of 1, because 0
    // would mean no timeout: 1500 gives 2499 / 1000 = 2, and 1 gives 1.
    const auto seconds = static_cast<guint>(std::clamp<std::int64_t>((*options.timeout_ms + 999) / 1000, 1, G_MAXUINT));
    soup_session_set_timeout(owned.get(), seconds);
    soup_session_set_idle_timeout(owned.get(), seconds);
  }
  if (options.proxy) {
    GRef<GProxyResolver> resolver = adopt_gref(g_simple_proxy_resolver_new(options.proxy->c_str(), nullptr));
    soup_session_set_proxy_resolver(owned.get(), resolver.get());
  }
  return owned.get();
}

// Returns nothing both when the feed reports no update and when its version should not be offered;
// failures throw. Only the feed's description is fetched here, not the package.
std::optional<FoundUpdate> Updater::check(const CheckOptions& options, GCancellable* cancellable) const {
  auto current = parse_semver(config_.current_version);
  if (!current) throw UpdateError("the running version is not a semantic version: " + config_.current_version);
  const std::string url = feed_url(config_.feed_url_template, options.target.value_or(config_.os), config_.arch,
                                   config_.current_version, bundle_type_name(config_.bundle));
  GRef<SoupSession> owned;
  SoupSession* session = session_for(options, owned);
  GRef<SoupMessage> message = get_message(url, "application/json", config_.user_agent, options.headers);
  GErrorOut error;
  GUniquePtr<GBytes> body(soup_session_send_and_read(session, message.get(), cancellable, error.out()));
  if (!body) throw UpdateError(std::string("the update feed could not be reached: ") + error.message());
  switch (feed_status(static_cast<int>(soup_message_get_status(message.get())))) {
    case FeedStatus::no_update: return std::nullopt;
    case FeedStatus::failure: throw UpdateError(std::string(feed_status_error));
    case FeedStatus::release: break;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
  // An empty body may come with a null pointer, which is replaced by "" so that the parser gets a
  // valid view and can report the problem.
  Release release = parse_release(std::string_view(data ? data : "", size));
  if (!should_offer(release.semver, *current, options.allow_downgrades)) return std::nullopt;
  // The feed address has separate places for system and architecture, whereas the platform key
  // joins them, as in "linux-x86_64". A target given by the caller replaces both the system in the
  // address and this whole key.
  const std::string key = options.target.value_or(config_.os + "-" + config_.arch);
  Download download = pick_download(release, key, config_.bundle);
  // The accepted targets and the downgrade choice travel with the update, so download checks the
  // signed comment against what this check allowed.
  return FoundUpdate{std::move(release), std::move(download), config_.current_version,
                     release_targets(key, config_.bundle), options.allow_downgrades};
}

// Streams the package to a temporary file and returns it only after size, signature and signed
// release details have all passed. On any throw the local DownloadedPackage is destroyed, which
// deletes the partial file.
DownloadedPackage Updater::download(const FoundUpdate& update, const RequestOptions& options, const Progress& progress,
                                   GCancellable* cancellable) const {
  // Without a key nothing can be verified, so nothing is fetched.
  auto key = parse_public_key(config_.public_key);
  if (!key) throw UpdateError("no usable update public key is configured; updates cannot be verified and are refused");
  const std::uint64_t cap = download_cap(update.download.size);
  const auto too_large = [&] {
    return UpdateError("the update is larger than its feed says (at most " + std::to_string(cap) +
                       " bytes are accepted); it was refused");
  };
  GRef<SoupSession> owned;
  SoupSession* session = session_for(options, owned);
  GRef<SoupMessage> message =
      get_message(update.download.url, "application/octet-stream", config_.user_agent, options.headers);
  GErrorOut error;
  GRef<GInputStream> stream = adopt_gref(soup_session_send(session, message.get(), cancellable, error.out()));
  if (!stream) throw UpdateError(std::string("the update could not be downloaded: ") + error.message());
  const auto status = soup_message_get_status(message.get());
  if (!SOUP_STATUS_IS_SUCCESSFUL(status))
    throw UpdateError("Download request failed with status: " + std::to_string(status));
  SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());
  std::optional<std::uint64_t> length;
  // A chunked answer has no declared length, so `length` stays empty: the progress start reports
  // none, and the completeness check at the end is skipped.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
    length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  // Refuses an oversized answer from its header, before a file is created. The loop still counts,
  // because the length may be absent.
  if (length && *length > cap) throw too_large();
  progress.started(length);
  // The bytes go to a private file as they come: memory stays flat whatever
  // the size, and the signature is checked from the file.
  DownloadedPackage package = DownloadedPackage::create(package_suffix(config_.bundle));
  std::string chunk(read_size, '\0');
  while (true) {
    GErrorOut read_error;
    const gssize n = g_input_stream_read(stream.get(), chunk.data(), chunk.size(), cancellable, read_error.out());
    if (n < 0) throw UpdateError(std::string("the update download broke off: ") + read_error.message());
    if (n == 0) break;
    // The size never exceeds the cap, so the subtraction cannot wrap. With a cap of 100 and 90
    // bytes stored, a chunk of 16 is over the remaining 10 and is refused before it is written.
    if (static_cast<std::uint64_t>(n) > cap - package.size()) throw too_large();
    package.append(chunk.data(), static_cast<std::size_t>(n));
    progress.chunk(static_cast<std::size_t>(n));
  }
  if (length && package.size() != *length) throw UpdateError("the update download broke off before its end");
  // Tells the page that the bytes have arrived, not that they are accepted: verification follows
  // and can still fail the command.
  progress.finished();
  const std::string comment = verify_signature_of_file(package.fd(), update.download.signature, *key);
  const auto current = parse_semver(update.current_version);
  if (!current) throw UpdateError("the running version is not a semantic version: " + update.current_version);
  // A valid signature alone would also fit an older or different package signed with the same key,
  // so the comment must name this version and one of the accepted targets.
  check_signed_release(comment, update.release.semver, *current, update.targets, update.allow_downgrades);
  return package;
}

void Updater::install(const DownloadedPackage& package, GCancellable* cancellable) const {
  // Static, so it is shared by all Updater objects; a second install waits here until the first
  // has ended.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  switch (config_.bundle) {
    case BundleType::deb:
    case BundleType::rpm: install_package(config_.bundle, package, cancellable); return;
    case BundleType::appimage: {
      const auto target = appimage_target(config_.appimage_path);
      // Copies from the descriptor that was verified, and the running AppImage's file is replaced
      // by rename, not overwritten.
      replace_file_atomically(target, [&](int fd) { copy_appimage_from_update(package.fd(), fd); });
      return;
    }
    case BundleType::none: break;
  }
  throw UpdateError("this copy of the shell was not installed from a package, so it cannot install updates");
}

void Updater::download_and_install(const FoundUpdate& update, const RequestOptions& options, const Progress& progress,
                                   GCancellable* cancellable) const {
  // Checked before the download, so that a shell unable to install does not fetch a whole package
  // first.
  if (config_.bundle == BundleType::none)
    throw UpdateError("this copy of the shell was not installed from a package, so it cannot install updates");
  // A local object: the temporary file is deleted when this function ends, whether the
  // installation worked or threw.
  const DownloadedPackage package = download(update, options, progress, cancellable);
  install(package, cancellable);
}

} // namespace update

namespace {

using bridge::CommandError;
using bridge::Invocation;
using bridge::Reply;
using namespace shell::update;

// Keeps a found update between commands. Closing the handle cancels its GCancellable, which stops
// a download or installer wait using it; the shared pointer a running command holds keeps the
// object alive meanwhile.
class UpdateHandle final : public bridge::Resource {
public:
  explicit UpdateHandle(FoundUpdate u) : update(std::move(u)) {}
  FoundUpdate update;
  GRef<GCancellable> cancellable = adopt_gref(g_cancellable_new());
  void close() override { g_cancellable_cancel(cancellable.get()); }
};

// Its package deletes the temporary file when the last reference to this resource goes.
class UpdateBytes final : public bridge::Resource {
public:
  explicit UpdateBytes(DownloadedPackage p) : package(std::move(p)) {}
  DownloadedPackage package;
};

// Returns a reference to the pointer so that the start-up hook can assign through it; until then
// it is null and running_updater throws.
Updater*& updater() {
  static Updater* u = nullptr;  // created by the start-up hook, never destroyed
  return u;
}

const Updater& running_updater() {
  if (!updater()) throw CommandError("the update service is not running");
  return *updater();
}

// Accepts, for example, headers [["X-A","1"]] with timeout 1500. One malformed pair rejects the
// whole call, as does a timeout of zero or less.
RequestOptions request_options(const Invocation& call) {
  RequestOptions o;
  if (const auto* headers = bridge::optional_arg(call, "headers")) {
    if (!headers->is_array()) throw CommandError("invalid argument `headers`: expected a list of pairs");
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        throw CommandError("invalid argument `headers`: expected a list of pairs");
      o.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (auto timeout = bridge::optional_int_arg(call, "timeout")) {
    if (*timeout <= 0) throw CommandError("invalid argument `timeout`: expected a positive number of milliseconds");
    o.timeout_ms = timeout;
  }
  return o;
}

std::shared_ptr<UpdateHandle> update_handle(const Invocation& call) {
  const auto rid = bridge::rid_arg(call);
  auto handle = call.resources->get_as<UpdateHandle>(rid);
  if (!handle) throw CommandError("no update with handle " + std::to_string(rid));
  return handle;
}

// Turns an UpdateError into the CommandError the command layer reports, with the same text. Other
// exceptions pass through unchanged.
template <typename F> auto reported(F&& f) {
  try {
    return f();
  } catch (const UpdateError& e) {
    throw CommandError(e.what());
  }
}

Reply updater_check(Invocation& call) {
  const Updater& u = running_updater();
  CheckOptions options;
  static_cast<RequestOptions&>(options) = request_options(call);
  options.proxy = bridge::optional_string_arg(call, "proxy");
  options.target = bridge::optional_string_arg(call, "target");
  if (const auto* allow = bridge::optional_arg(call, "allowDowngrades")) {
    if (!allow->is_boolean()) throw CommandError("invalid argument `allowDowngrades`: expected a boolean");
    options.allow_downgrades = allow->get<bool>();
  }
  // No cancellable is passed, since the handle that owns one is created only after an update is
  // found.
  auto found = reported([&] { return u.check(options, nullptr); });
  if (!found) return Reply::of_json(nullptr);
  auto handle = std::make_shared<UpdateHandle>(std::move(*found));
  const auto& r = handle->update.release;
  nlohmann::json answer = {{"currentVersion", handle->update.current_version},
                           {"version", r.version},
                           {"date", r.pub_date ? nlohmann::json(*r.pub_date) : nlohmann::json(nullptr)},
                           {"body", r.notes ? nlohmann::json(*r.notes) : nlohmann::json(nullptr)},
                           {"rawJson", r.raw}};
  const auto rid = call.resources->add(handle);
  // The handle number 0 means the resource was not stored, so the page could never refer to it.
  if (rid == 0) throw CommandError("the page has gone away");
  answer["rid"] = rid;
  return Reply::of_json(std::move(answer));
}

// Ends the page's channel whichever way the command ends.
struct ChannelEnd {
  std::shared_ptr<bridge::Channel> channel;
  ~ChannelEnd() {
    if (channel) channel->end();
  }
};

// The callbacks share ownership of the channel, so it outlives them. Without a channel the
// Progress is returned with none of them set.
Progress channel_progress(const std::shared_ptr<bridge::Channel>& channel) {
  Progress p;
  if (!channel) return p;
  p.started = [channel](std::optional<std::uint64_t> length) { channel->send(started_event(length)); };
  p.chunk = [channel](std::size_t n) { channel->send(progress_event(n)); };
  p.finished = [channel] { channel->send(finished_event()); };
  return p;
}

std::shared_ptr<bridge::Channel> optional_channel(const Invocation& call) {
  return bridge::optional_arg(call, "onEvent") ? bridge::channel_arg(call, "onEvent") : nullptr;
}

Reply updater_download_and_install(Invocation& call) {
  const Updater& u = running_updater();
  // Set up before the handle and options are read, so that the channel is ended even when one of
  // those is invalid and throws.
  ChannelEnd end{bridge::channel_arg(call, "onEvent")};
  auto handle = update_handle(call);
  const RequestOptions options = request_options(call);
  reported([&] {
    u.download_and_install(handle->update, options, channel_progress(end.channel), handle->cancellable.get());
  });
  return Reply::none();
}

Reply updater_download(Invocation& call) {
  const Updater& u = running_updater();
  ChannelEnd end{optional_channel(call)};
  auto handle = update_handle(call);
  const RequestOptions options = request_options(call);
  // If the download throws, no resource is added; if adding fails, the shared pointer is dropped
  // and the file is deleted with it.
  auto bytes = std::make_shared<UpdateBytes>(reported(
      [&] { return u.download(handle->update, options, channel_progress(end.channel), handle->cancellable.get()); }));
  const auto rid = call.resources->add(bytes);
  if (rid == 0) throw CommandError("the page has gone away");
  return Reply::of_json(rid);
}

Reply updater_install(Invocation& call) {
  const Updater& u = running_updater();
  auto handle = update_handle(call);
  const auto bytes_rid = bridge::rid_arg(call, "bytesRid");
  auto bytes = call.resources->get_as<UpdateBytes>(bytes_rid);
  if (!bytes) throw CommandError("no downloaded update with handle " + std::to_string(bytes_rid));
  reported([&] { u.install(bytes->package, handle->cancellable.get()); });
  // Reached only after a successful install. When installing throws, the downloaded package keeps
  // its handle, so the page can try again without a new download.
  call.resources->close(bytes_rid);
  return Reply::none();
}

void start_update_service(const ShellContext& context) {
  UpdaterConfig config;
  config.feed_url_template = context.update.url;
  config.public_key = context.update.public_key;
  config.current_version = std::string(context.identity.version);
  config.arch = std::string(machine_arch());
  // The package kind the packaging step wrote into this executable; none for
  // a shell started from a build folder, which cannot install updates.
  config.bundle = parse_bundle_type(release::settings().bundle).value_or(BundleType::none);
  // The AppImage runtime names the file it runs from; only AppImage builds look.
  if (config.bundle == BundleType::appimage)
    if (const char* file = std::getenv("APPIMAGE")) config.appimage_path = file;
  // Set before the commands are registered, so a command that can be called finds a running
  // updater.
  updater() = new Updater(std::move(config));

  using bridge::register_command;
  register_command({"updater.check", updater_check});
  register_command({"updater.downloadAndInstall", updater_download_and_install});
  register_command({"updater.download", updater_download});
  register_command({"updater.install", updater_install});
}

} // namespace

HostService update_service() { return HostService{"update", start_update_service, {}}; }

} // namespace shell
