// The updater end to end against a real loopback HTTP server: the feed, the
// download with its progress, the signature check and the installation into a
// scratch AppImage (never the real executable).
#include "services/update_service.h"
#include "test_update_support.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace shell::update;
using update_test::KeyPair;

namespace {

struct Answer {
  int status = 200;
  std::string body;
  bool chunked = false;
};

struct Seen {
  std::string path, query, user_agent, accept;
};

// An HTTP server on 127.0.0.1 running its own main loop on its own thread.
class LoopbackServer {
public:
  LoopbackServer() {
    std::promise<int> port;
    thread_ = std::thread([this, &port] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(server_, nullptr, &LoopbackServer::handle, this, nullptr);
      GError* error = nullptr;
      if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        g_error_free(error);
        port.set_value(0);
      } else {
        GSList* uris = soup_server_get_uris(server_);
        port.set_value(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      }
      g_main_loop_run(loop_);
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
    g_main_context_invoke(context_, +[](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<LoopbackServer*>(data);
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
    const char* ua = soup_message_headers_get_one(req, "User-Agent");
    const char* accept = soup_message_headers_get_one(req, "Accept");
    Answer a{404, "", false};
    {
      std::lock_guard lock(self->mutex_);
      self->seen_.push_back({path, query ? query : "", ua ? ua : "", accept ? accept : ""});
      if (auto it = self->answers_.find(path); it != self->answers_.end()) a = it->second;
    }
    soup_server_message_set_status(msg, a.status, nullptr);
    if (a.status == 204) return;
    if (a.chunked) {
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg), SOUP_ENCODING_CHUNKED);
      SoupMessageBody* body = soup_server_message_get_response_body(msg);
      for (std::size_t at = 0; at < a.body.size(); at += 50000)
        soup_message_body_append(body, SOUP_MEMORY_COPY, a.body.data() + at, std::min<std::size_t>(50000, a.body.size() - at));
      soup_message_body_complete(body);
    } else {
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, a.body.data(), a.body.size());
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

std::string read_file(const std::string& path) {
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return "<missing>";
  std::string out(text, len);
  g_free(text);
  return out;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
  while (const char* name = g_dir_read_name(dir)) out.emplace_back(name);
  g_dir_close(dir);
  return out;
}

struct Events {
  std::vector<std::string> log;  // "started:N" / "started:null", "chunk", "finished"
  std::size_t received = 0;
  Progress progress() {
    Progress p;
    p.started = [this](std::optional<std::uint64_t> n) { log.push_back("started:" + (n ? std::to_string(*n) : "null")); };
    p.chunk = [this](std::size_t n) {
      received += n;
      if (log.back() != "chunk") log.push_back("chunk");
    };
    p.finished = [this] { log.push_back("finished"); };
    return p;
  }
};

class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    gchar* dir = g_dir_make_tmp("pavoli-update-XXXXXX", nullptr);
    ASSERT_TRUE(dir);
    scratch = dir;
    g_free(dir);
    appimage = scratch + "/pavoli-kids.AppImage";
    ASSERT_TRUE(g_file_set_contents(appimage.c_str(), "old build", -1, nullptr));
    ASSERT_EQ(g_chmod(appimage.c_str(), 0750), 0);
    ASSERT_NE(server.port(), 0);
    // A new AppImage of a few hundred kilobytes, so the download comes in many chunks.
    new_image = std::string("\x7F" "ELF\x02\x01\x01", 7);
    for (int i = 0; new_image.size() < 300000; ++i) new_image += std::to_string(i * 7919) + ";";
    package = update_test::tar_gz({{"pavoli-kids_0.2.0_amd64.AppImage", new_image}});
  }
  void TearDown() override {
    for (const auto& name : list_dir(scratch)) g_unlink((scratch + "/" + name).c_str());
    g_rmdir(scratch.c_str());
  }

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

  void publish(const std::string& version, const std::string& signature, bool chunked = false) {
    nlohmann::json release = {{"version", version},
                              {"notes", "新礼物"},
                              {"pub_date", "2026-12-16T08:00:00Z"},
                              {"platforms",
                               {{"linux-x86_64-appimage", {{"url", server.url("/releases/pkg.tar.gz")}, {"signature", signature}}},
                                {"linux-aarch64", {{"url", server.url("/releases/arm")}, {"signature", signature}}}}}};
    server.answer("/api/shell/updates", {200, release.dump()});
    server.answer("/releases/pkg.tar.gz", {200, package, chunked});
  }

  LoopbackServer server;
  KeyPair keys;
  std::string scratch, appimage, new_image, package;
};

TEST_F(UpdaterTest, FeedDownloadVerifyInstall) {
  publish("0.2.0", keys.sign(package));
  Updater updater(config(keys.public_key()));

  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->release.version, "0.2.0");
  EXPECT_EQ(found->release.notes, "新礼物");
  EXPECT_EQ(found->current_version, "0.1.31");
  EXPECT_EQ(found->download.url, server.url("/releases/pkg.tar.gz"));
  const Seen feed = server.seen().front();
  EXPECT_EQ(feed.query, "target=linux&arch=x86_64&version=0.1.31");
  EXPECT_EQ(feed.user_agent, "pavoli-kids-updater/0.1.31");

  Events events;
  const std::string bytes = updater.download(*found, {}, events.progress(), nullptr);
  EXPECT_EQ(bytes, package);
  EXPECT_EQ(events.log, (std::vector<std::string>{"started:" + std::to_string(package.size()), "chunk", "finished"}));
  EXPECT_EQ(events.received, package.size());
  EXPECT_EQ(server.seen().back().accept, "application/octet-stream");

  updater.install(bytes, nullptr);
  EXPECT_EQ(read_file(appimage), new_image);
  GStatBuf st{};
  ASSERT_EQ(g_stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the old file's permissions
  EXPECT_EQ(list_dir(scratch), std::vector<std::string>{"pavoli-kids.AppImage"});  // nothing left beside it
}

TEST_F(UpdaterTest, UnknownLengthReportsNoTotal) {
  publish("0.2.0", keys.sign(package), /*chunked=*/true);
  Updater updater(config(keys.public_key()));
  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  Events events;
  EXPECT_EQ(updater.download(*found, {}, events.progress(), nullptr), package);
  EXPECT_EQ(events.log, (std::vector<std::string>{"started:null", "chunk", "finished"}));
}

TEST_F(UpdaterTest, FeedAnswersWithoutAnUpdate) {
  Updater updater(config(keys.public_key()));
  server.answer("/api/shell/updates", {204, ""});
  EXPECT_FALSE(updater.check({}, nullptr));

  publish("0.1.31", keys.sign(package));  // not newer
  EXPECT_FALSE(updater.check({}, nullptr));
  CheckOptions downgrade;
  downgrade.allow_downgrades = true;
  publish("0.1.30", keys.sign(package));
  EXPECT_FALSE(updater.check({}, nullptr));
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
  for (const Case& c : std::vector<Case>{
           {"tampered package", keys.sign(package + "x"), keys.public_key()},
           {"signed with another key", other.sign(package), keys.public_key()},
           {"no key built in", keys.sign(package), ""},
       }) {
    publish("0.2.0", c.signature);
    Updater updater(config(c.public_key));
    auto found = updater.check({}, nullptr);
    ASSERT_TRUE(found) << c.what;
    Events events;
    EXPECT_THROW(updater.download(*found, {}, events.progress(), nullptr), UpdateError) << c.what;
    EXPECT_EQ(read_file(appimage), "old build") << c.what;
  }
  // Without a key the package is not even fetched.
  const auto seen = server.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.path == "/releases/pkg.tar.gz"; }), 2);
}

TEST_F(UpdaterTest, BadPackagesAndDownloadsFail) {
  // A correctly signed package of the wrong kind is refused and leaves the old file alone.
  package = "#!/bin/sh\necho not an AppImage\n";
  publish("0.2.0", keys.sign(package));
  Updater updater(config(keys.public_key()));
  auto found = updater.check({}, nullptr);
  ASSERT_TRUE(found);
  Events events;
  const std::string bytes = updater.download(*found, {}, events.progress(), nullptr);
  EXPECT_THROW(updater.install(bytes, nullptr), UpdateError);
  EXPECT_EQ(read_file(appimage), "old build");
  EXPECT_EQ(list_dir(scratch), std::vector<std::string>{"pavoli-kids.AppImage"});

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
  EXPECT_THROW(Updater(plain).install(bytes, nullptr), UpdateError);
}

} // namespace
