#include "services/http_service.h"

#include "app/context.h"
#include "app/glib_ptr.h"
#include "app/service_registry.h"
#include "bridge/command.h"
#include "services/cookie_store.h"
#include "services/http_rules.h"
#include "services/pairing_tls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <memory>
#include <optional>

namespace shell {

namespace {

using bridge::CommandError;
using bridge::Invocation;
using bridge::Reply;
using bridge::ResourceId;
using namespace shell::http;

// The first read waits for what the network delivers; what else has already
// arrived is added without waiting, up to the chunk limit.
constexpr std::size_t read_size = 256 * 1024;
// With the page keeping four reads ahead, 1 MiB chunks stream faster than
// 4 MiB ones (bench/bridge): the engine starts carrying a chunk sooner, and a
// long answer costs the web process more per piece.
constexpr std::size_t max_chunk = 1024 * 1024;

struct HttpService {
  GRef<SoupSession> session;
  std::unique_ptr<CookieStore> cookies;
  std::string user_agent;
};

HttpService*& service() {
  static HttpService* s = nullptr;  // created by the start-up hook, never destroyed
  return s;
}

HttpService& running_service() {
  if (!service()) throw CommandError("the HTTP service is not running");
  return *service();
}

GBytes* bytes_from(std::string data) {
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

class PendingRequest final : public bridge::Resource {
public:
  GRef<SoupMessage> message;  // http and https
  std::optional<DataUrl> data;  // data:
  std::string url;
  std::optional<std::int64_t> connect_timeout_ms;
  std::string pinned_fingerprint;  // the paired service's certificate, when this goes there
  GRef<GCancellable> cancellable = adopt_gref(g_cancellable_new());
  std::atomic<bool> sent{false};

  void close() override { g_cancellable_cancel(cancellable.get()); }
};

class ResponseBody final : public bridge::Resource {
public:
  GRef<GInputStream> stream;
  GRef<SoupMessage> message;  // keeps the exchange alive while its body is read
  GRef<GCancellable> cancellable;
  ReadQueue reads;  // one read at a time, in the page's order

  void close() override {
    reads.close();
    g_cancellable_cancel(cancellable.get());
  }
};

// ---- http.fetch -----------------------------------------------------------

struct RedirectLimit {
  std::int64_t max;
  std::int64_t followed = 0;
};

void on_got_headers(SoupMessage* message, gpointer data) {
  auto* limit = static_cast<RedirectLimit*>(data);
  if (!SOUP_STATUS_IS_REDIRECTION(soup_message_get_status(message))) return;
  if (!soup_message_headers_get_one(soup_message_get_response_headers(message), "Location")) return;
  if (limit->followed >= limit->max) soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  else ++limit->followed;
}

Reply http_fetch(Invocation& call) {
  HttpService& http = running_service();
  RequestDescription d = parse_request_description(bridge::required_arg(call, "clientConfig"));
  auto request = std::make_shared<PendingRequest>();
  request->url = d.url;
  const std::string scheme = scheme_of(d.url);
  if (scheme == "data") {
    request->data = decode_data_url(d.url);
  } else if (scheme == "http" || scheme == "https") {
    if (!bridge::scope_allows(call.scope, d.url)) throw CommandError(scope_refusal(d.url));
    GErrorOut error;
    GUniquePtr<GUri> uri(g_uri_parse(d.url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), error.out()));
    if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get()))
      throw CommandError("invalid url: " + d.url);
    request->message = adopt_gref(soup_message_new_from_uri(d.method.c_str(), uri.get()));
    SoupMessage* message = request->message.get();
    // The paired service: exactly its pinned certificate is accepted (checked
    // again on the answer, so that a certificate valid by the system's roots
    // but not the pinned one is refused too).
    request->pinned_fingerprint = pairing_tls::pinned_fingerprint_for(uri.get());
    if (!request->pinned_fingerprint.empty())
      g_signal_connect_data(message, "accept-certificate",
                            G_CALLBACK(+[](SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer pin) -> gboolean {
                              return pairing_tls::fingerprint_of(peer) == *static_cast<std::string*>(pin);
                            }),
                            new std::string(request->pinned_fingerprint),
                            [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    for (const auto& [name, value] : complete_headers(d.method, std::move(d.headers), d.data.has_value(),
                                                      http.user_agent, call.page_origin))
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (d.data) {
      GUniquePtr<GBytes> body(bytes_from(std::move(*d.data)));
      soup_message_set_request_body_from_bytes(message, nullptr, body.get());
    }
    if (d.max_redirections) {
      if (*d.max_redirections == 0) soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
      else
        g_signal_connect_data(message, "got-headers", G_CALLBACK(on_got_headers),
                              new RedirectLimit{*d.max_redirections},
                              [](gpointer p, GClosure*) { delete static_cast<RedirectLimit*>(p); },
                              GConnectFlags(0));
    }
    request->connect_timeout_ms = d.connect_timeout_ms;
  } else {
    throw CommandError("unsupported URL scheme: " + (scheme.empty() ? d.url : scheme));
  }
  const ResourceId rid = call.resources->add(request);
  if (rid == 0) throw CommandError("the page has gone away");
  return Reply::of_json(rid);
}

// ---- http.send -------------------------------------------------------------

// Cancels a request whose response head has not arrived in time.
struct ConnectTimer {
  GRef<GCancellable> cancellable;
  std::atomic<bool> fired{false};
};

class ConnectTimeout {
public:
  ConnectTimeout(std::optional<std::int64_t> ms, GCancellable* cancellable) {
    if (!ms) return;
    auto* timer = new std::shared_ptr<ConnectTimer>(std::make_shared<ConnectTimer>());
    (*timer)->cancellable = retain_gref(cancellable);
    timer_ = *timer;
    source_ = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(*ms, G_MAXUINT)));
    g_source_set_callback(
        source_,
        +[](gpointer data) -> gboolean {
          auto& t = *static_cast<std::shared_ptr<ConnectTimer>*>(data);
          t->fired = true;
          g_cancellable_cancel(t->cancellable.get());
          return G_SOURCE_REMOVE;
        },
        timer, +[](gpointer data) { delete static_cast<std::shared_ptr<ConnectTimer>*>(data); });
    g_source_attach(source_, nullptr);
  }
  ConnectTimeout(const ConnectTimeout&) = delete;
  ~ConnectTimeout() {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
  }
  bool fired() const { return timer_ && timer_->fired; }

private:
  GSource* source_ = nullptr;
  std::shared_ptr<ConnectTimer> timer_;
};

nlohmann::json header_list(SoupMessageHeaders* headers) {
  nlohmann::json list = nlohmann::json::array();
  soup_message_headers_foreach(
      headers,
      +[](const char* name, const char* value, gpointer data) {
        static_cast<nlohmann::json*>(data)->push_back(nlohmann::json::array({name, value}));
      },
      &list);
  return list;
}

// Reads the body's start, up to one byte past `limit`: the whole body when it
// fits. A failed read leaves what was read and the error.
struct BodyStart {
  std::string bytes;
  bool complete = false;
};

BodyStart read_body_start(GInputStream* stream, std::size_t limit, GCancellable* cancellable, GErrorOut& error) {
  BodyStart start;
  start.bytes.resize(limit + 1);
  std::size_t have = 0;
  while (have <= limit) {
    const gssize n =
        g_input_stream_read(stream, start.bytes.data() + have, start.bytes.size() - have, cancellable, error.out());
    if (n < 0) break;
    if (n == 0) {
      start.complete = true;
      break;
    }
    have += static_cast<std::size_t>(n);
  }
  start.bytes.resize(have);
  return start;
}

std::string base64(const std::string& bytes) {
  GUniquePtr<char> text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
  return text.get();
}

Reply http_send(Invocation& call) {
  HttpService& http = running_service();
  const ResourceId rid = bridge::rid_arg(call);
  const std::size_t inline_limit = inline_body_limit(bridge::optional_int_arg(call, "inlineBody"));
  auto request = call.resources->get_as<PendingRequest>(rid);
  if (!request) throw CommandError("no pending request with handle " + std::to_string(rid));
  if (request->sent.exchange(true)) throw CommandError("the request was already sent");

  auto body = std::make_shared<ResponseBody>();
  body->cancellable = request->cancellable;
  nlohmann::json head;
  std::optional<std::int64_t> content_length;
  if (request->data) {
    content_length = static_cast<std::int64_t>(request->data->body.size());
    GUniquePtr<GBytes> bytes(bytes_from(std::move(request->data->body)));
    body->stream = adopt_gref(g_memory_input_stream_new_from_bytes(bytes.get()));
    head = {{"status", 200},
            {"statusText", "OK"},
            {"url", request->url},
            {"headers", nlohmann::json::array({nlohmann::json::array({"Content-Type", request->data->media_type})})}};
  } else {
    SoupMessage* message = request->message.get();
    GErrorOut error;
    GInputStream* stream = nullptr;
    bool timed_out = false;
    {
      ConnectTimeout timeout(request->connect_timeout_ms, request->cancellable.get());
      stream = soup_session_send(http.session.get(), message, request->cancellable.get(), error.out());
      timed_out = timeout.fired();
    }
    body->stream = adopt_gref(stream);
    const bool pin_failed =
        !request->pinned_fingerprint.empty() &&
        (stream ? pairing_tls::fingerprint_of(soup_message_get_tls_peer_certificate(message)) != request->pinned_fingerprint
                : error.get() && error.get()->domain == G_TLS_ERROR);
    if (pin_failed) {
      call.resources->take(rid);
      g_message("[pairing] the paired service showed another certificate: %s", request->url.c_str());
      throw CommandError("PAIRING_CERTIFICATE_CHANGED");
    }
    if (!stream) {
      call.resources->take(rid);
      throw CommandError(timed_out ? "connection timed out" : error.message());
    }
    body->message = request->message;
    SoupMessageHeaders* response_headers = soup_message_get_response_headers(message);
    if (soup_message_headers_get_encoding(response_headers) == SOUP_ENCODING_CONTENT_LENGTH)
      content_length = soup_message_headers_get_content_length(response_headers);
    GUniquePtr<char> final_url(g_uri_to_string(soup_message_get_uri(message)));
    const char* reason = soup_message_get_reason_phrase(message);
    head = {{"status", static_cast<int>(soup_message_get_status(message))},
            {"statusText", reason ? reason : ""},
            {"url", final_url ? final_url.get() : request->url},
            {"headers", header_list(soup_message_get_response_headers(message))}};
  }
  // A small body comes back with the head (no http.readBody calls). One that
  // turns out larger than its declared length (a decoded body) sends what was
  // read as its start, and the rest streams as usual.
  std::optional<std::string> body_start;
  if (reads_body_with_head(content_length, inline_limit)) {
    GErrorOut error;
    BodyStart start = read_body_start(body->stream.get(), inline_limit, body->cancellable.get(), error);
    if (error) {
      call.resources->take(rid);
      throw CommandError(error.message());
    }
    if (start.complete) {
      if (!call.resources->take(rid)) throw CommandError("Operation was cancelled");
      head["body"] = base64(start.bytes);
      return Reply::of_json(std::move(head));
    }
    body_start = std::move(start.bytes);
  }
  // A cancel that came in while the head was on its way has already removed the handle.
  if (!call.resources->take(rid)) throw CommandError("Operation was cancelled");
  if (body_start) head["bodyStart"] = base64(*body_start);
  const ResourceId body_rid = call.resources->add(body);
  if (body_rid == 0) throw CommandError("the page has gone away");
  head["rid"] = body_rid;
  return Reply::of_json(std::move(head));
}

// ---- http.readBody -----------------------------------------------------------

// The page may keep reads ahead of its consumer, numbered by `seq`; each waits
// for the reads before it. The chunk that ends the body (or a failed read)
// drops the handle and turns away the reads still waiting.
Reply http_read_body(Invocation& call) {
  const ResourceId rid = bridge::rid_arg(call);
  std::optional<std::uint64_t> seq;
  if (auto n = bridge::optional_int_arg(call, "seq")) {
    if (*n < 0) throw CommandError("seq must not be negative");
    seq = static_cast<std::uint64_t>(*n);
  }
  auto body = call.resources->get_as<ResponseBody>(rid);
  if (!body) throw CommandError("no response body with handle " + std::to_string(rid));
  ReadQueue::Turn turn = [&] {
    try {
      return body->reads.wait_for_turn(seq);
    } catch (const RequestError& e) {
      throw CommandError(e.what());
    }
  }();
  auto drop = [&] {
    call.resources->take(rid);
    body->reads.close();
  };

  std::string chunk(read_size, '\0');
  GErrorOut error;
  const gssize n = g_input_stream_read(body->stream.get(), chunk.data(), chunk.size(), body->cancellable.get(),
                                       error.out());
  if (n < 0) {
    drop();
    throw CommandError(error.message());
  }
  if (n == 0) {
    drop();
    return Reply::of_bytes(body_chunk({}, true));
  }
  // A full first read: more is probably waiting (room for the flag byte too).
  if (static_cast<std::size_t>(n) == read_size) chunk.reserve(max_chunk + 1);
  chunk.resize(static_cast<std::size_t>(n));
  GInputStream* stream = body->stream.get();
  if (G_IS_POLLABLE_INPUT_STREAM(stream) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))) {
    while (chunk.size() < max_chunk) {
      const std::size_t had = chunk.size();
      chunk.resize(std::min(had + read_size, max_chunk));
      const gssize more = g_pollable_input_stream_read_nonblocking(
          G_POLLABLE_INPUT_STREAM(stream), chunk.data() + had, chunk.size() - had, body->cancellable.get(), nullptr);
      // Nothing more yet, the end, or an error: the next read reports it.
      // (Taking a 0 here as the end cut some small bodies short under load.)
      if (more <= 0) {
        chunk.resize(had);
        break;
      }
      chunk.resize(had + static_cast<std::size_t>(more));
    }
  }
  return Reply::of_bytes(body_chunk(std::move(chunk), false));
}

Reply http_release(Invocation& call) {
  call.resources->close(bridge::rid_arg(call));
  return Reply::none();
}

void start_http_service(const ShellContext& context) {
  auto* http = new HttpService;
  http->cookies = std::make_unique<CookieStore>(context.paths.app_cache / ".cookies");
  // Generous connection limits: a synchronous send waiting for a free
  // connection would hold a worker thread that a body read may need.
  http->session = adopt_gref(soup_session_new_with_options("max-conns", 1024, "max-conns-per-host", 256, nullptr));
  soup_session_add_feature(http->session.get(), SOUP_SESSION_FEATURE(http->cookies->jar()));
  http->user_agent = service_user_agent(context.identity.version);
  service() = http;
  std::atexit(wait_for_cookie_writes);

  using bridge::register_command;
  register_command({"http.fetch", http_fetch});
  register_command({"http.send", http_send});
  register_command({"http.readBody", http_read_body, bridge::RunOn::worker, G_PRIORITY_HIGH});
  register_command({"http.cancel", http_release, bridge::RunOn::worker, G_PRIORITY_HIGH});
  register_command({"http.cancelBody", http_release, bridge::RunOn::worker, G_PRIORITY_HIGH});
}

} // namespace

namespace http {

void wait_for_cookie_writes() {
  if (HttpService* s = service()) s->cookies->wait_for_writes(std::chrono::seconds(10));
}

} // namespace http

HostService http_service() { return HostService{"http", start_http_service, {}}; }

} // namespace shell
