// The updater end to end against a real loopback HTTP server: the feed, the
// download with its progress, the signature check and the installation into a
// scratch AppImage (never the real executable).
#include "services/update_service.h"
#include "test_update_support.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

using namespace shell::update;
using update_test::KeyPair;

namespace {

// What the server sends for one path. Tests fill it by position, as in {200, "", false, size}, so
// the order of the fields matters. A non-zero `zeros` wins over `body` and `chunked`.
struct Answer {
  int status = 200;
  std::string body;
  bool chunked = false;
  std::uint64_t zeros = 0;  // instead of `body`: this many zero bytes, made as they are sent
};

// Zero bytes for streamed answers, one chunk at a time.
const std::string& zero_chunk() {
  // Static because libsoup is handed pointers into this string without copying it, so it must
  // outlive each response that uses it.
  static const std::string zeros(64 * 1024, '\0');
  return zeros;
}

// A streamed answer's bytes still to send; the next chunk is added once the
// last one is written, so the server holds one chunk at a time.
struct ZeroStream {
  std::uint64_t left;
};

// Each call appends one chunk or, when none is left, completes the body. handle() makes the first
// call and the "wrote-chunk" signal the later ones. For 200,000,000 bytes that is 3051 chunks of
// 65,536, one of 49,664, and a last call that only completes.
void send_zeros(SoupServerMessage* msg, gpointer data) {
  auto* stream = static_cast<ZeroStream*>(data);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (stream->left == 0) {
    soup_message_body_complete(body);
    return;
  }
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(stream->left, zero_chunk().size()));
  // SOUP_MEMORY_STATIC keeps libsoup from copying the bytes, which matters because the server
  // shares a process with the memory measurement.
  soup_message_body_append(body, SOUP_MEMORY_STATIC, zero_chunk().data(), n);
  stream->left -= n;
}

// One request as the server saw it. A missing query or header is stored as an empty string.
struct Seen {
  std::string path, query, user_agent, accept;
};

// An HTTP server on 127.0.0.1 running its own main loop on its own thread.
class LoopbackServer {
public:
  LoopbackServer() {
    // The promise lives on this stack and the thread holds a reference to it. That works because
    // the constructor waits for the value before it returns.
    std::promise<int> port;
    thread_ = std::thread([this, &port] {
      context_ = g_main_context_new();
      // Must come before the server is made to listen: its sources attach to the thread's default
      // context, and only there does this thread's loop serve them.
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(server_, nullptr, &LoopbackServer::handle, this, nullptr);
      GError* error = nullptr;
      // Port 0 lets the system choose a free one, so parallel runs do not collide. If listening
      // fails, the test gets port 0 back, which SetUp() checks.
      if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        g_error_free(error);
        port.set_value(0);
      } else {
        GSList* uris = soup_server_get_uris(server_);
        port.set_value(g_uri_get_port(static_cast<GUri*>(uris->data)));
        // The list and its URIs belong to the caller, so both are released here.
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
      g_main_loop_run(loop_);
      // Runs once the destructor has stopped the loop. The server is taken down on the thread that
      // made it, while its context still exists.
      soup_server_disconnect(server_);
      g_object_unref(server_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    port_ = port.get_future().get();
  }
  ~LoopbackServer() {
    while (!loop_ || !g_main_loop_is_running(loop_)) std::this_thread::yield();
    // Hands the quit call to the server's context, so that it runs on the server thread between
    // other events. The join that follows keeps the members alive until that thread has finished
    // using them.
    g_main_context_invoke(context_, +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void answer(const std::string& path, Answer a) {
    // Tests change answers while the server thread is running. A new answer replaces the old one
    // from the next request on.
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can go through it without the lock while requests still
    // arrive.
    return seen_;
  }

private:
  // Runs on the server thread for each request, whatever its path, since the handler was added
  // without one.
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LoopbackServer*>(data);
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
    const char* ua = soup_message_headers_get_one(req, "User-Agent");
    const char* accept = soup_message_headers_get_one(req, "Accept");
    // The answer for a path no test has registered.
    Answer a{404, "", false};
    {
      // The lock covers only the record and the copy of the answer. The response is then built
      // from the copy, so a test that calls answer() meanwhile neither waits long nor changes it
      // half-way.
      std::lock_guard lock(self->mutex_);
      self->seen_.push_back({path, query ? query : "", ua ? ua : "", accept ? accept : ""});
      if (auto it = self->answers_.find(path); it != self->answers_.end()) a = it->second;
    }
    soup_server_message_set_status(msg, a.status, nullptr);
    // A 204 response has no body, so none is set.
    if (a.status == 204) return;
    if (a.zeros > 0) {
      SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
      // The body is appended piece by piece, so its length has to be stated up front for the
      // client to learn the total.
      soup_message_headers_set_content_length(headers, static_cast<goffset>(a.zeros));
      SoupMessageBody* body = soup_server_message_get_response_body(msg);
      // Without this libsoup would keep all chunks already sent in order to offer the full body
      // later, and a large answer would fill memory.
      soup_message_body_set_accumulate(body, FALSE);
      auto* stream = new ZeroStream{a.zeros};
      // Ties the stream to the message: it lives as long as the signal handler can be called with
      // it and is deleted together with the message.
      g_object_set_data_full(G_OBJECT(msg), "zeros", stream, [](gpointer p) { delete static_cast<ZeroStream*>(p); });
      g_signal_connect(msg, "wrote-chunk", G_CALLBACK(send_zeros), stream);
      // Nothing has been written yet, so no signal would come. This first chunk starts the chain.
      send_zeros(msg, stream);
      return;
    }
    if (a.chunked) {
      // Chunked encoding carries no Content-Length, which is how the client comes to see an
      // unknown total.
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CHUNKED);
      SoupMessageBody* body = soup_server_message_get_response_body(msg);
      // Splits the body into pieces of 50,000 bytes with a shorter last one: 120,000 bytes become
      // 50,000, 50,000 and 20,000.
      for (std::size_t at = 0; at < a.body.size(); at += 50000)
        soup_message_body_append(body, SOUP_MEMORY_COPY, a.body.data() + at, std::min<std::size_t>(50000, a.body.size() - at));
      soup_message_body_complete(body);
    } else {
      // Has to copy, because `a` is gone when this function returns and the response is written
      // later.
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, a.body.data(), a.body.size());
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  // Guards answers_ and seen_, the two members that the test thread and the server thread both
  // use. It is mutable so that the const seen() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

// Returns "<missing>" for a file that cannot be read, so a test can compare against it to show
// that a program never ran. The length is kept, so zero bytes inside a package survive.
std::string read_file(const std::string& path) {
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return "<missing>";
  std::string out(text, len);
  g_free(text);
  return out;
}

// The order of the names is not defined, so a caller that expects more than one has to sort them.
// The folder has to exist.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
  while (const char* name = g_dir_read_name(dir)) out.emplace_back(name);
  g_dir_close(dir);
  return out;
}

// The updater's private download folders left in the temporary folder.
std::size_t update_folders() {
  // Looks by name prefix in the shared temporary folder. The fixture's own "pavoli-update-" folder
  // does not start with this prefix and is not counted.
  const auto names = list_dir(g_get_tmp_dir());
  return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("pavoli-kids-update-");
  }));
}

// The resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  const std::string status = read_file("/proc/self/status");
  const auto at = status.find("VmRSS:");
  // The line reads like "VmRSS:   2048 kB". Skipping the 6 characters of the label leaves a number
  // that stoull() reads up to the unit, and times 1024 it gives 2,097,152 bytes. Without such a
  // line the result is 0.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// Records the callbacks of a download. The functions made by progress() hold a pointer to this
// object, so it has to stay where it is until the download ends.
struct Events {
  std::vector<std::string> log;  // "started:N" / "started:null", "chunk", "finished"
  std::size_t received = 0;
  Progress progress() {
    Progress p;
    p.started = [this](std::optional<std::uint64_t> n) { log.push_back("started:" + (n ? std::to_string(*n) : "null")); };
    p.chunk = [this](std::size_t n) {
      received += n;
      // Folds a run of chunks into one entry, since how the network splits the data is not fixed.
      // It looks at the last entry, so "started" must have been reported before.
      if (log.back() != "chunk") log.push_back("chunk");
    };
    p.finished = [this] { log.push_back("finished"); };
    return p;
  }
};

class UpdaterTest : public ::testing::Test {
protected:
  // Builds the old file that an update would replace and the new package to serve. The server is a
  // member and already listening here; a failed start shows as port 0.
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("pavoli-update-XXXXXX", nullptr);
    ASSERT_TRUE(dir);
    scratch = dir;
    g_free(dir);
    appimage = scratch + "/pavoli-kids.AppImage";
    ASSERT_TRUE(g_file_set_contents(appimage.c_str(), "old build", -1, nullptr));
    // A mode that a newly written file would not get by default, so the install test can tell that
    // it was carried over.
    ASSERT_EQ(g_chmod(appimage.c_str(), 0750), 0);
    ASSERT_NE(server.port(), 0);
    // A new AppImage of a few hundred kilobytes, so the download comes in many chunks.
    new_image = std::string("\x7F" "ELF\x02\x01\x01", 7);
    // The changing digits keep the archive large. One repeated byte would compress to almost
    // nothing, and the download would no longer span several chunks.
    for (int i = 0; new_image.size() < 300000; ++i) new_image += std::to_string(i * 7919) + ";";
    package = update_test::tar_gz({{"pavoli-kids_0.2.0_amd64.AppImage", new_image}});
  }
  void TearDown() override {
    // Works because the tests put only plain files in the scratch folder; a subfolder would keep
    // it from being removed.
    for (const auto& name : list_dir(scratch)) g_unlink((scratch + "/" + name).c_str());
    g_rmdir(scratch.c_str());
  }

  // Points the updater at the loopback feed and the scratch AppImage. The key is a parameter so
  // that a test can leave it out, and the version fixes what counts as newer: anything above
  // 0.1.31.
  UpdaterConfig config(std::string public_key) const {
    UpdaterConfig c;
    c.feed_url_template =
        server.url("/api/shell/updates?target={{target}}&arch={{arch}}&version={{current_version}}");
    c.public_key = std::move(public_key);
    c.current_version = "0.1.31";
    c.bundle = BundleType::appimage;
    c.appimage_path = appimage;
    return c;
  }

  // A signature of `data` whose trusted comment names the release as the release tool does.
  std::string release_signature(const std::string& data, const std::string& version = "0.2.0",
                                const std::string& target = "linux-x86_64-appimage", const KeyPair* by = nullptr) const {
    // Uses the fixture's own keys unless another pair is passed, which gives a well-formed
    // signature by the wrong signer.
    return (by ? *by : keys).sign(data, true, trusted_comment(version, target, "pkg.tar.gz"));
  }

  // Sets both the feed answer and the package answer, copying `package` as it is now. A test that
  // changes `package` has to publish again, and one that wants a special package answer has to set
  // it afterwards.
  void publish(const std::string& version, const std::string& signature, bool chunked = false,
               std::optional<std::uint64_t> size = std::nullopt) {
    nlohmann::json entry = {{"url", server.url("/releases/pkg.tar.gz")}, {"signature", signature}};
    if (size) entry["size"] = *size;
    // The aarch64 entry is there to be passed over: its address has no answer registered, so
    // picking it would end in a 404.
    nlohmann::json release = {{"version", version},
                              {"notes", "新礼物"},
                              {"pub_date", "2026-12-16T08:00:00Z"},
                              {"platforms",
                               {{"linux-x86_64-appimage", entry},
                                {"linux-aarch64", {{"url", server.url("/releases/arm")}, {"signature", signature}}}}}};
    server.answer("/api/shell/updates", {200, release.dump()});
    server.answer("/releases/pkg.tar.gz", {200, package, chunked});
  }

  LoopbackServer server;
  KeyPair keys;
  std::string scratch, appimage, new_image, package;
};

TEST_F(UpdaterTest, FeedDownloadVerifyInstall) {
  publish("0.2.0", release_signature(package));
  Updater updater(config(keys.public_key()));

  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->release.version, "0.2.0");
  EXPECT_EQ(found->release.notes, "新礼物");
  EXPECT_EQ(found->current_version, "0.1.31");
  EXPECT_EQ(found->download.url, server.url("/releases/pkg.tar.gz"));
  // The check is the first request made, so the front entry is the feed's and, after the download,
  // the back entry is the package's.
  const Seen feed = server.seen().front();
  EXPECT_EQ(feed.query, "target=linux&arch=x86_64&version=0.1.31");
  EXPECT_EQ(feed.user_agent, "pavoli-kids-updater/0.1.31");

  Events events;
  const DownloadedPackage downloaded = updater.download(*found, {}, events.progress(), nullptr);
  EXPECT_EQ(read_file(downloaded.path()), package);
  GStatBuf own{};
  ASSERT_EQ(g_stat(downloaded.path().c_str(), &own), 0);
  EXPECT_EQ(own.st_mode & 0777, 0600u);  // private, in a folder of its own
  ASSERT_EQ(g_stat(std::filesystem::path(downloaded.path()).parent_path().c_str(), &own), 0);
  EXPECT_EQ(own.st_mode & 0777, 0700u);
  // The total is the size of the archive as sent, not of the image inside it.
  EXPECT_EQ(events.log, (std::vector<std::string>{"started:" + std::to_string(package.size()), "chunk", "finished"}));
  EXPECT_EQ(events.received, package.size());
  EXPECT_EQ(server.seen().back().accept, "application/octet-stream");

  updater.install(downloaded, nullptr);
  // The file now holds the unpacked image, while the download above was the archive: unpacking is
  // part of install().
  EXPECT_EQ(read_file(appimage), new_image);
  GStatBuf st{};
  ASSERT_EQ(g_stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the old file's permissions
  EXPECT_EQ(list_dir(scratch), std::vector<std::string>{"pavoli-kids.AppImage"});  // nothing left beside it
}

TEST_F(UpdaterTest, UnknownLengthReportsNoTotal) {
  publish("0.2.0", release_signature(package), /*chunked=*/true);
  Updater updater(config(keys.public_key()));
  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  Events events;
  // The downloaded package is a temporary that lives to the end of this statement, so its file is
  // still there when read_file() opens it.
  EXPECT_EQ(read_file(updater.download(*found, {}, events.progress(), nullptr).path()), package);
  EXPECT_EQ(events.log, (std::vector<std::string>{"started:null", "chunk", "finished"}));
}

TEST_F(UpdaterTest, FeedAnswersWithoutAnUpdate) {
  Updater updater(config(keys.public_key()));
  server.answer("/api/shell/updates", {204, ""});
  EXPECT_FALSE(updater.check({}, nullptr));

  // Signed with the default comment, which names no release. That does not matter here, because
  // check() compares versions and leaves signatures to the download.
  publish("0.1.31", keys.sign(package));  // not newer
  EXPECT_FALSE(updater.check({}, nullptr));
  CheckOptions downgrade;
  downgrade.allow_downgrades = true;
  publish("0.1.30", keys.sign(package));
  EXPECT_FALSE(updater.check({}, nullptr));
  // The same answer as in the line before, with only the option changed, so the difference comes
  // from allow_downgrades.
  EXPECT_TRUE(updater.check(downgrade, nullptr));

  struct Case {
    Answer answer;
    const char* message_start;
  };
  for (const Case& c : std::vector<Case>{
           {{500, "oops"}, "update endpoint did not respond with a successful status code"},
           {{404, ""}, "update endpoint did not respond with a successful status code"},
           {{200, "<html>"}, "failed to deserialize update response: "},
       }) {
    server.answer("/api/shell/updates", c.answer);
    try {
      updater.check({}, nullptr);
      ADD_FAILURE() << "no failure for status " << c.answer.status;
    } catch (const UpdateError& e) {
      // The status is judged before the body: "oops" with a 500 gives the status message, while
      // "<html>" with a 200 gets as far as the parser.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
    }
  }
}

TEST_F(UpdaterTest, NothingIsInstalledWithoutAGoodSignature) {
  KeyPair other;
  struct Case {
    const char* what;
    std::string signature, public_key;
  };
  // All rows offer the same valid package at a newer version, and check() succeeds for each. The
  // first signs different bytes instead of altering the package, which has the same effect on
  // verification.
  for (const Case& c : std::vector<Case>{
           {"tampered package", release_signature(package + "x"), keys.public_key()},
           {"signed with another key", release_signature(package, "0.2.0", "linux-x86_64-appimage", &other),
            keys.public_key()},
           {"no key built in", release_signature(package), ""},
           // Correctly signed, but not as the release the feed offers.
           {"signed as another version", release_signature(package, "0.1.40"), keys.public_key()},
           {"signed for another platform", release_signature(package, "0.2.0", "linux-aarch64"), keys.public_key()},
           {"plain minisign comment", keys.sign(package), keys.public_key()},
       }) {
    publish("0.2.0", c.signature);
    Updater updater(config(c.public_key));
    auto found = updater.check({}, nullptr);
    ASSERT_TRUE(found) << c.what;
    Events events;
    // The whole flow, which would install a package that passed.
    EXPECT_THROW(updater.download_and_install(*found, {}, events.progress(), nullptr), UpdateError) << c.what;
    EXPECT_EQ(read_file(appimage), "old build") << c.what;
    EXPECT_EQ(update_folders(), 0u) << c.what;
  }
  // Without a key the package is not even fetched.
  const auto seen = server.seen();
  // Six cases ran, and five of them asked for the package.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.path == "/releases/pkg.tar.gz"; }), 5);
}

TEST_F(UpdaterTest, BadPackagesAndDownloadsFail) {
  // A correctly signed package of the wrong kind is refused and leaves the old file alone.
  package = "#!/bin/sh\necho not an AppImage\n";
  publish("0.2.0", release_signature(package));
  Updater updater(config(keys.public_key()));
  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  Events events;
  // The download succeeds because the signature is good. Only install() looks at what kind of file
  // it is.
  const DownloadedPackage downloaded = updater.download(*found, {}, events.progress(), nullptr);
  EXPECT_THROW(updater.install(downloaded, nullptr), UpdateError);
  EXPECT_EQ(read_file(appimage), "old build");
  EXPECT_EQ(list_dir(scratch), std::vector<std::string>{"pavoli-kids.AppImage"});

  // `found` still holds the address from the earlier check, so the new answer reaches the download
  // without another feed request.
  server.answer("/releases/pkg.tar.gz", {404, "gone"});
  try {
    updater.download(*found, {}, events.progress(), nullptr);
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "Download request failed with status: 404");
  }

  // A shell that was not installed from a package installs nothing.
  auto plain = config(keys.public_key());
  plain.bundle = BundleType::none;
  EXPECT_THROW(Updater(plain).install(downloaded, nullptr), UpdateError);
}

// An answer larger than the feed's declared size (plus its margin) is
// refused: by its Content-Length before anything is read, or while it
// streams. Nothing is installed and nothing is left behind.
TEST_F(UpdaterTest, DownloadLargerThanItsCapIsRefused) {
  package = std::string(3 << 20, 'x');  // 3 MiB against a declared 100 bytes: over 1 MiB and 1 % more
  // The first round announces 3,145,728 bytes in its header. The second announces nothing, so the
  // limit has to be applied while bytes arrive.
  for (const bool chunked : {false, true}) {
    publish("0.2.0", release_signature(package), chunked, 100);
    Updater updater(config(keys.public_key()));
    auto found = updater.check({}, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->download.size, 100u);
    Events events;
    try {
      updater.download_and_install(*found, {}, events.progress(), nullptr);
      ADD_FAILURE() << "no refusal, chunked: " << chunked;
    } catch (const UpdateError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("the update is larger than its feed says")) << e.what();
    }
    // Bytes past the limit must not even be reported, so a progress display cannot run over it.
    EXPECT_LE(events.received, download_cap(100)) << chunked;
    if (!chunked) EXPECT_TRUE(events.log.empty());  // refused by its Content-Length
    EXPECT_EQ(read_file(appimage), "old build");
    EXPECT_EQ(update_folders(), 0u);
  }
  // The declared size itself passes.
  publish("0.2.0", release_signature(package), false, package.size());
  Updater updater(config(keys.public_key()));
  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  Events events;
  EXPECT_EQ(updater.download(*found, {}, events.progress(), nullptr).size(), package.size());
}

// A 200 MB package goes to its file as it comes: the process's memory
// hardly grows while it downloads and while its signature is checked.
TEST_F(UpdaterTest, LargeDownloadKeepsMemoryFlat) {
  constexpr std::uint64_t size = 200'000'000;
  crypto_generichash_state state;
  // An unkeyed hash of the longest size, 64 bytes. The size given here has to be the same in the
  // final call.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (std::uint64_t left = size; left > 0;) {
    // Hashes the zeros in pieces, so the 200 MB never exist in memory. How the input is split does
    // not change the hash, so it matches what the server streams.
    const auto n = std::min<std::uint64_t>(left, zero_chunk().size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(zero_chunk().data()), n);
    left -= n;
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  // Signs the finished hash, because sign() would need the whole package as one string.
  const std::string signature = keys.sign_hash(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash),
                                               trusted_comment("0.2.0", "linux-x86_64-appimage", "big"));
  publish("0.2.0", signature, false, size);
  // Has to follow publish(), which registers the small fixture package under this same path.
  server.answer("/releases/pkg.tar.gz", {200, "", false, size});
  Updater updater(config(keys.public_key()));
  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);

  // Taken after hashing and publishing, so memory used for those is not counted as growth.
  const std::uint64_t before = resident_bytes();
  std::uint64_t peak = before;
  Events events;
  Progress progress = events.progress();
  // Copied before the member is replaced. The new function calls this copy; calling progress.chunk
  // from inside itself would never end.
  const auto count = progress.chunk;
  std::size_t chunks = 0;
  progress.chunk = [&](std::size_t n) {
    count(n);
    // Reads /proc only on each 64th chunk, which keeps the measuring cheap while still sampling
    // all through the download.
    if (++chunks % 64 == 0) peak = std::max(peak, resident_bytes());
  };
  {
    // The inner scope ends the package's life before the last check: its destructor is what
    // removes the download folder.
    const DownloadedPackage downloaded = updater.download(*found, {}, progress, nullptr);
    peak = std::max(peak, resident_bytes());
    EXPECT_EQ(downloaded.size(), size);
    EXPECT_EQ(events.received, size);
  }
  // The limit is 33,554,432 bytes, about a sixth of the package. The server's buffers count too,
  // as it runs in this process. `peak` starts at `before`, so the unsigned difference cannot wrap.
  EXPECT_LT(peak - before, std::uint64_t{32} << 20) << "grew from " << before << " to " << peak << " bytes";
  EXPECT_EQ(update_folders(), 0u);
}

// Closing an update's handle cancels its GCancellable; a download that is
// cancelled part-way ends with an error and never reports "finished".
TEST_F(UpdaterTest, CancelledDownloadEndsWithoutBytes) {
  publish("0.2.0", release_signature(package), /*chunked=*/true);
  Updater updater(config(keys.public_key()));
  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  shell::GRef<GCancellable> cancellable = shell::adopt_gref(g_cancellable_new());
  Events events;
  Progress progress = events.progress();
  const auto count = progress.chunk;
  progress.chunk = [&](std::size_t n) {
    count(n);
    // Cancels from inside the first chunk callback, so the download is certain to be under way and
    // the test needs no timing.
    g_cancellable_cancel(cancellable.get());
  };
  EXPECT_THROW(updater.download_and_install(*found, {}, progress, cancellable.get()), UpdateError);
  // The bytes that did arrive stay reported, but nothing follows them. "started:null" comes from
  // the chunked answer.
  EXPECT_EQ(events.log, (std::vector<std::string>{"started:null", "chunk"}));
  EXPECT_LT(events.received, package.size());
  EXPECT_EQ(read_file(appimage), "old build");
  EXPECT_EQ(update_folders(), 0u);
}

// The installer's rights, with recording stand-ins for pkexec, zenity,
// kdialog and sudo on PATH: each writes its name, its arguments (one a line)
// and what it read on its standard input.
class ElevationTest : public ::testing::Test {
protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("pavoli-elevate-XXXXXX", nullptr);
    ASSERT_TRUE(dir);
    scratch = dir;
    g_free(dir);
    const char* old = g_getenv("PATH");
    // Copied at once, since changing the variable can invalidate the pointer that g_getenv()
    // returned.
    old_path = old ? old : "";
    g_setenv("PATH", scratch.c_str(), TRUE);
  }
  void TearDown() override {
    g_setenv("PATH", old_path.c_str(), TRUE);
    for (const auto& name : list_dir(scratch)) g_unlink((scratch + "/" + name).c_str());
    g_rmdir(scratch.c_str());
  }
  // A stand-in that records its call and then runs `then` (sh).
  void stand_in(const std::string& name, const std::string& then, bool reads_stdin = false) {
    const std::string log = scratch + "/" + name + ".log";
    // printf repeats its format for each argument, and "$@" keeps each one whole, so an argument
    // with spaces still takes one line. Opening the log with ">" leaves only the latest call in
    // it.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"" + name + "\" \"$@\" > '" + log + "'\n";
    if (reads_stdin) script += "/bin/cat > '" + scratch + "/" + name + ".stdin'\n";
    script += then + "\n";
    const std::string path = scratch + "/" + name;
    ASSERT_TRUE(g_file_set_contents(path.c_str(), script.c_str(), -1, nullptr));
    ASSERT_EQ(g_chmod(path.c_str(), 0755), 0);
  }
  std::string log(const std::string& name) const { return read_file(scratch + "/" + name + ".log"); }
  std::string input(const std::string& name) const { return read_file(scratch + "/" + name + ".stdin"); }

  std::string scratch, old_path;
  // A package path a shell would split or expand; argv passes it whole.
  const std::vector<std::string> installer{"dpkg", "-i", "/tmp/a b;$(touch x)'.deb"};
  // The log that `installer` must leave, one argument a line. A shell anywhere on the way would
  // split the path at its space or run the part in $( ).
  const std::string installer_lines = "dpkg\n-i\n/tmp/a b;$(touch x)'.deb\n";
};

TEST_F(ElevationTest, PkexecWhenItWorks) {
  stand_in("pkexec", "exit 0");
  // zenity and sudo are present and would work, so their missing logs show that they were not
  // called.
  stand_in("zenity", "echo secret");
  stand_in("sudo", "exit 0", true);
  EXPECT_NO_THROW(run_elevated(installer, nullptr));
  EXPECT_EQ(log("pkexec"), "pkexec\n" + installer_lines);
  EXPECT_EQ(log("zenity"), "<missing>");
  EXPECT_EQ(log("sudo"), "<missing>");
}

TEST_F(ElevationTest, UnusablePkexecFallsBackToThePasswordAndSudo) {
  for (const char* pkexec_status : {"126", "127"}) {
    stand_in("pkexec", std::string("exit ") + pkexec_status);
    // The password holds a space and a semicolon, which have to arrive unchanged because it
    // travels on standard input and not in a command line.
    stand_in("zenity", "printf 'pa ss;word\\n'");
    stand_in("sudo", "exit 0", true);
    EXPECT_NO_THROW(run_elevated(installer, nullptr)) << pkexec_status;
    EXPECT_EQ(log("zenity"), "zenity\n--password\n--title=Authentication Required\n"
                             "--text=Enter your password to install the update:\n");
    EXPECT_EQ(log("sudo"), "sudo\n-k\n-S\n" + installer_lines);
    EXPECT_EQ(input("sudo"), "pa ss;word\n");  // one line, whatever zenity ended it with
  }
  // kdialog when there is no zenity, and no pkexec at all.
  g_unlink((scratch + "/pkexec").c_str());
  g_unlink((scratch + "/zenity").c_str());
  stand_in("kdialog", "printf 'k'");
  EXPECT_NO_THROW(run_elevated(installer, nullptr));
  EXPECT_EQ(log("kdialog"), "kdialog\n--password\nEnter your password to install the update:\n");
  // kdialog printed no line break here, yet sudo gets one, as it reads the password up to the end
  // of a line.
  EXPECT_EQ(input("sudo"), "k\n");
}

// A sudo with a cached credential reads nothing unless told to forget it
// (-k), and its program inherits what is left on standard input: the
// installer must never find the password there.
TEST_F(ElevationTest, SudoWithACachedCredentialGetsNoPassword) {
  stand_in("pkexec", "exit 127");
  stand_in("zenity", "printf 'sec ret\\n'");
  stand_in("sudo",
           "forget=0\n"
           "while [ \"${1#-}\" != \"$1\" ]; do [ \"$1\" = -k ] && forget=1; shift; done\n"
           "if [ $forget = 1 ]; then read -r password; fi\n"
           "exec \"$@\"");
  stand_in("dpkg", "", true);
  EXPECT_NO_THROW(run_elevated(installer, nullptr));
  EXPECT_EQ(log("dpkg"), installer_lines);
  // Empty input shows two things: the password was consumed before the installer started, and
  // nothing was written after it.
  EXPECT_EQ(input("dpkg"), "");
}

TEST_F(ElevationTest, FailuresInstallNothing) {
  struct Case {
    const char* what;
    const char *pkexec, *zenity, *sudo;  // stand-in bodies; nullptr = not installed
    // Whether sudo must have been called, which separates a refusal by sudo from a flow that ended
    // before it.
    bool sudo_runs;
  };
  for (const Case& c : std::vector<Case>{
           // pkexec worked but the installer failed: no second try through sudo.
           {"installer failed under pkexec", "exit 1", "echo pw", "exit 0", false},
           {"prompt cancelled", "exit 127", "exit 1", "exit 0", false},
           {"wrong password", "exit 126", "echo pw", "exit 1", true},
           {"no way to ask", "exit 127", nullptr, "exit 0", false},
       }) {
    // Clears the programs and logs of the previous row. A log left behind would look like a call,
    // and an old zenity would hide the case without a prompt.
    for (const char* name : {"pkexec", "zenity", "sudo", "sudo.log", "sudo.stdin"}) g_unlink((scratch + "/" + name).c_str());
    if (c.pkexec) stand_in("pkexec", c.pkexec);
    if (c.zenity) stand_in("zenity", c.zenity);
    stand_in("sudo", c.sudo, true);
    EXPECT_THROW(run_elevated(installer, nullptr), UpdateError) << c.what;
    // In "wrong password" pkexec gives 126, zenity prints a password and sudo exits with 1, so a
    // log exists. In the other rows the flow stops earlier and read_file() gives "<missing>".
    EXPECT_EQ(log("sudo") != "<missing>", c.sudo_runs) << c.what;
  }
}

} // namespace

namespace {

// An AppImage update killed at any point leaves the whole old or the whole
// new file, never a mix or a shorter one.
TEST(AppImageReplace, KilledAtRandomPointsLeavesOldOrNew) {
  gchar* raw = g_dir_make_tmp("pavoli-replace-XXXXXX", nullptr);
  ASSERT_TRUE(raw);
  const std::string dir = raw;
  g_free(raw);
  const std::string target = dir + "/Pavoli.AppImage", next = dir + "/next";
  // Both files are 6 MiB and differ in each byte after the first, so a mix shows up by content
  // even when the length is right.
  std::string old_bytes(6 << 20, 'o'), new_bytes(6 << 20, 'n');
  old_bytes[0] = new_bytes[0] = '\x7f';
  ASSERT_TRUE(g_file_set_contents(next.c_str(), new_bytes.data(), static_cast<gssize>(new_bytes.size()), nullptr));
  // The replacement runs in a helper program because a SIGKILL in this process would end the test
  // itself.
  const char* argv[] = {UPDATE_REPLACE_HELPER, target.c_str(), next.c_str(), nullptr};
  const auto run_to_end = [&] {
    gint exit_status = -1;
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                             nullptr, &exit_status, nullptr));
    EXPECT_EQ(exit_status, 0);
  };
  // How long one whole run takes here: the kills land anywhere in it.
  ASSERT_TRUE(g_file_set_contents(target.c_str(), old_bytes.data(), static_cast<gssize>(old_bytes.size()), nullptr));
  const gint64 start = g_get_monotonic_time();
  run_to_end();
  // At least a millisecond, so that the range of delays below is never empty.
  const gint64 whole_run_us = std::max<gint64>(g_get_monotonic_time() - start, 1000);
  // A fixed seed gives the same sequence of draws in each run, though where a kill lands still
  // depends on the machine.
  GRand* random = g_rand_new_with_seed(20261216);
  int became_new = 0, stayed_old = 0;
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(g_file_set_contents(target.c_str(), old_bytes.data(), static_cast<gssize>(old_bytes.size()), nullptr));
    ASSERT_EQ(g_chmod(target.c_str(), 0755), 0);
    GPid pid = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid() below. Until then its process id
    // cannot be given to another process, so the kill reaches the right one even if the helper has
    // already ended.
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, nullptr));
    // Goes up to a tenth beyond a whole run: for 20,000 microseconds the delay is 0 to 21,999, so
    // some kills come after the replacement is done.
    g_usleep(static_cast<gulong>(g_rand_int_range(random, 0, static_cast<gint32>(whole_run_us * 11 / 10))));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the helper is really gone, since reading the file before that could catch it
    // still at work.
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    const std::string now = read_file(target);
    // Compares whole contents. The message gives only the size, because printing 6 MiB would bury
    // the result.
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
    (now == new_bytes ? became_new : stayed_old)++;
  }
  g_rand_free(random);
  // The next (unkilled) replacement removes what killed ones left beside the file.
  run_to_end();
  EXPECT_EQ(read_file(target), new_bytes);
  auto left = list_dir(dir);
  std::sort(left.begin(), left.end());
  // Sorted by byte value, where the capital "P" comes before the small "n". Any leftover temporary
  // file would appear as a third name.
  EXPECT_EQ(left, (std::vector<std::string>{"Pavoli.AppImage", "next"}));
  for (const auto& name : left) g_unlink((dir + "/" + name).c_str());
  g_rmdir(dir.c_str());
  // The counts go into the test report and are not checked, because how the kills divide depends
  // on the speed of the machine.
  RecordProperty("became_new", became_new);
  RecordProperty("stayed_old", stayed_old);
}

} // namespace
