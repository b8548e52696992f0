/*
 * Runs the HTTP side of the service on one SoupServer, from connection limits and deadlines to the
 * kids' API, uploads, file answers and the parents' pages. A request is first given deadlines,
 * then checked for body size once its headers are in, and reaches route() when its body has been
 * read. Nonces, throttles, connection counts and cached lists are shared between requests without
 * locks in this code, so the callbacks have to run on one thread. An https listener needs
 * setTlsIdentity() to be called before listen().
 */
#include "http/server.h"

#include "api/json_bodies.h"
#include "api/records.h"
#include "api/releases.h"
#include "parents/admin_page.h"
#include "parents/devices_page.h"
#include "parents/family_create.h"
#include "parents/parents_centre.h"
#include "parents/parents_pages.h"

#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace fs {

std::int64_t nowMs() { return g_get_real_time() / 1000; }

// Counts the files that were really unlinked. A folder that cannot be opened gives 0, the same as
// one with nothing to remove.
int removeLeftoverUploads(const std::string& uploads) {
  GDir* raw = g_dir_open(uploads.c_str(), 0, nullptr);
  if (!raw) return 0;
  std::unique_ptr<GDir, void (*)(GDir*)> dir(raw, g_dir_close);
  int removed = 0;
  while (const char* name = g_dir_read_name(dir.get())) {
    if (isLeftoverUploadTemp(name) && g_unlink((uploads + "/" + name).c_str()) == 0) ++removed;
  }
  return removed;
}

// What the handlers need to know of one request. The libsoup pointers are borrowed from the
// message, so a Request must not be kept after the handler returns. `in` has to be set before
// header() is used, and `msg` before body().
struct FamilyService::Request {
  SoupServerMessage* msg = nullptr;
  std::string method;
  std::string path;  // as sent, still percent-encoded
  std::map<std::string, std::string> query;
  SoupMessageHeaders* in = nullptr;
  SoupMessageHeaders* out = nullptr;
  // Of a request whose signature was checked; remembered only once it has passed every other check.
  std::string nonce;
  std::int64_t timestampMs = 0;
  // Of a request signed by a paired device: the origin it paired with.
  std::string deviceOrigin;

  const char* header(const char* name) const { return soup_message_headers_get_one(in, name); }
  // Flattens and copies the whole body on every call, so handlers keep the result instead of
  // asking again.
  std::string body() const {
    GUniquePtr<GBytes> bytes(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
    return std::string(bytesView(bytes.get()));
  }
};

namespace {

// compare() clamps the length to the string, so one shorter than the prefix simply does not match.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

} // namespace

// Sets up state and callbacks but opens no socket; that is left to listen(). The callbacks receive
// `this` as a plain pointer, so the service must stay at its address and outlive the dispatching
// of requests.
FamilyService::FamilyService(Settings settings, DataPaths paths, Store& store, std::string passcodeKey,
                             ServiceOptions options)
    : settings_(std::move(settings)),
      paths_(std::move(paths)),
      store_(store),
      passcodeKey_(std::move(passcodeKey)),
      options_(options),
      mediaBase_(hostUrl(settings_.mediaHost)),
      uploadUrl_(hostUrl(settings_.storageUploadHost) + kUploadPath),
      csrfToken_(randomHex(32)),
      feedRoute_(FeedRoute::fromTemplate(settings_.updateFeedUrl)),
      nonceLog_(paths_.nonces),
      connections_(std::make_shared<ConnectionCounts>()),
      devices_(store.database()),
      desk_(std::make_unique<PairingDesk>(devices_, passcodeKey_)) {
  std::int64_t now = nowMs();
  // Nonces used before a restart are put back before any listener exists. Without this, a signed
  // request from shortly before the restart could be sent a second time while its timestamp is
  // still accepted.
  for (const auto& [nonce, forgetAt] : nonceLog_.load(now)) nonces_.restore(nonce, forgetAt, now);
  centre_ = std::make_unique<ParentsCentre>(store_, paths_, settings_, csrfToken_,
                                            [this](const std::string& p) { return passcodeHash(p); });
  // With raw-paths the path stays percent-encoded, so route() splits at real slashes only and an
  // encoded one (%2F) stays inside its segment. The handlers decode their own part.
  server_ = GRef<SoupServer>::adopt(
      SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, "server-header", "pavoli-family-service", nullptr)));
  soup_server_add_early_handler(server_.get(), nullptr, &FamilyService::onEarly, this, nullptr);
  // Early handlers are not called for requests a password let in, so the parents' uploads are
  // sent to disk from the message's own "got-headers", which runs after the password check.
  g_signal_connect(server_.get(), "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                     g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer s) {
                                        static_cast<FamilyService*>(s)->centre_->early(
                                            m, g_uri_get_path(soup_server_message_get_uri(m)));
                                      }),
                                      self);
                   }),
                   this);
  soup_server_add_handler(server_.get(), nullptr, &FamilyService::onRequest, this, nullptr);
  g_signal_connect(server_.get(), "request-started", G_CALLBACK(&FamilyService::onRequestStarted), this);

  parentAuth_ = GRef<SoupAuthDomain>::adopt(soup_auth_domain_basic_new("realm", "pavoli parents", nullptr));
  soup_auth_domain_add_path(parentAuth_.get(), "/admin");
  soup_auth_domain_basic_set_auth_callback(parentAuth_.get(), &FamilyService::onParentAuth, this, nullptr);
  soup_auth_domain_set_filter(parentAuth_.get(), &FamilyService::parentAuthNeeded, this, nullptr);
  soup_server_add_auth_domain(server_.get(), parentAuth_.get());
}

FamilyService::~FamilyService() {
  // The server is disconnected in the destructor's body, while the members its callbacks reach
  // through `self` still exist.
  if (server_) soup_server_disconnect(server_.get());
}

// libsoup gets the certificate, while the whole identity stays in `tls_` because listen() tests
// for it and pairing and the devices page need its fingerprint and PEM text.
void FamilyService::setTlsIdentity(TlsIdentity identity) {
  g_object_set(server_.get(), "tls-certificate", identity.certificate.get(), nullptr);
  tls_ = std::move(identity);
}

// Opens one listener and may be called repeatedly. A failure fills `error` and leaves the
// listeners opened earlier running. Successful ones are recorded in `listeners_`, from which
// pairing takes the service's own addresses and the devices page its https origins.
bool FamilyService::listen(const Listener& listener, std::string& error) {
  if (listener.https && !tls_) {
    error = "没有证书，无法在 " + listener.origin() + " 上提供 https";
    return false;
  }
  GRef<GInetAddress> inet = GRef<GInetAddress>::adopt(g_inet_address_new_from_string(listener.ip.c_str()));
  if (!inet) {
    error = "--listen 的主机必须是 IP 地址：" + listener.ip;
    return false;
  }
  GRef<GSocketAddress> socketAddress =
      GRef<GSocketAddress>::adopt(g_inet_socket_address_new(inet.get(), static_cast<guint16>(listener.port)));
  // The socket is made here rather than by soup_server_listen, whose socket keeps GLib's default
  // backlog of 10: when more clients than that connect at once (a family's devices after a network
  // change, or a load test), the kernel drops the surplus handshakes and those clients wait for TCP
  // retransmissions, a few hundred milliseconds to seconds.
  GErrorOut err;
  GRef<GSocket> socket = GRef<GSocket>::adopt(g_socket_new(g_inet_address_get_family(inet.get()), G_SOCKET_TYPE_STREAM,
                                                           G_SOCKET_PROTOCOL_TCP, err.out()));
  if (socket) {
    // The backlog is applied by g_socket_listen(), so it has to be set before that call.
    g_socket_set_listen_backlog(socket.get(), kListenBacklog);
    // TRUE allows the address to be reused, so a restarted service can bind while old connections
    // are still in TIME_WAIT. The steps stop at the first failure, whose message ends up in `err`;
    // the socket is then closed as its last reference goes.
    if (g_socket_bind(socket.get(), socketAddress.get(), TRUE, err.out()) && g_socket_listen(socket.get(), err.out()) &&
        soup_server_listen_socket(server_.get(), socket.get(),
                                  listener.https ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0),
                                  err.out())) {
      listeners_.push_back(listener);
      return true;
    }
  }
  error = "无法监听 " + listener.origin() + "：" + err.message();
  return false;
}

namespace {

// Clients without a known host all become "?", and so share one throttle entry and one connection
// count.
const char* remoteHost(SoupServerMessage* msg) {
  const char* host = soup_server_message_get_remote_host(msg);
  return host ? host : "?";
}

// Present on a message only while its address is throttled. parentAuthNeeded() sets it, and
// route() reads the waiting time from it.
constexpr const char* kParentWaitKey = "pavoli-parent-wait-ms";

} // namespace

gboolean FamilyService::onParentAuth(SoupAuthDomain*, SoupServerMessage* msg, const char*, const char* password,
                                     gpointer self) {
  auto* service = static_cast<FamilyService*>(self);
  // The user name is ignored; the password alone decides. Each refusal is recorded for the
  // client's address, which parentAuthNeeded() asks about on later requests.
  if (password && constantTimeEquals(password, service->settings_.parentPassword)) return TRUE;
  service->parentThrottle_.recordFailure(remoteHost(msg), nowMs());
  std::fprintf(stderr, "family-service: wrong parents' password from %s\n", remoteHost(msg));
  return FALSE;
}

// While an address is throttled its requests skip the password check altogether (a right
// password is not even looked at) and route() answers them 429.
gboolean FamilyService::parentAuthNeeded(SoupAuthDomain*, SoupServerMessage* msg, gpointer self) {
  // libsoup asks again after a refused password; the answer for a request is the first one.
  if (g_object_get_data(G_OBJECT(msg), kParentWaitKey)) return FALSE;
  // Without this mark, the failure just recorded by onParentAuth() could make the second question
  // find the address throttled, and the request would change from a 401 to a 429 midway.
  if (g_object_get_data(G_OBJECT(msg), "pavoli-parent-checked")) return TRUE;
  g_object_set_data(G_OBJECT(msg), "pavoli-parent-checked", GINT_TO_POINTER(1));
  auto* service = static_cast<FamilyService*>(self);
  std::int64_t wait = service->parentThrottle_.waitMs(remoteHost(msg), nowMs());
  if (wait <= 0) return TRUE;
  // The wait is a 64-bit number, which a pointer cannot hold on every platform, so a heap copy is
  // attached and freed with the message.
  g_object_set_data_full(G_OBJECT(msg), kParentWaitKey, g_memdup2(&wait, sizeof wait), g_free);
  return FALSE;
}

// ---------------------------------------------------------------- connections

// Open connections by address. The sockets are held here until they are seen closed
// (libsoup closes a socket when its connection ends).
struct ConnectionCounts {
  // The references keep the socket objects alive after libsoup has let go of them, so they can
  // still be asked whether they are closed.
  std::unordered_map<std::string, std::vector<GRef<GSocket>>> byAddress;
  unsigned addedSinceSweep = 0;

  static void dropClosed(std::vector<GRef<GSocket>>& sockets) {
    sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                 [](const GRef<GSocket>& s) { return g_socket_is_closed(s.get()); }),
                  sockets.end());
  }
  // Counts the socket for its address; returns how many it now has open.
  std::size_t add(const std::string& address, GSocket* socket) {
    // Otherwise add() cleans just the address it is given, so addresses that do not come back
    // would stay in the map. After every 1024 additions all entries are swept and the empty ones
    // erased.
    if (++addedSinceSweep >= 1024) {
      addedSinceSweep = 0;
      for (auto it = byAddress.begin(); it != byAddress.end();) {
        dropClosed(it->second);
        it = it->second.empty() ? byAddress.erase(it) : std::next(it);
      }
    }
    auto& sockets = byAddress[address];
    dropClosed(sockets);
    sockets.push_back(GRef<GSocket>::retain(socket));
    // The new socket is included: with a cap of 20, the twenty-first open connection returns 21
    // and is the first one over it.
    return sockets.size();
  }
  // Makes room for a new connection of `address`: closes its oldest connection that
  // waits for a next request (`isIdle`); false when every one is busy.
  template <typename IsIdle> bool closeOldestIdle(const std::string& address, GSocket* keep, IsIdle isIdle) {
    auto found = byAddress.find(address);
    if (found == byAddress.end()) return false;
    auto& sockets = found->second;
    // Sockets are stored in order of arrival, so the first idle one found is the oldest. `keep` is
    // the new connection itself, which must not be closed to make room for itself.
    for (auto it = sockets.begin(); it != sockets.end(); ++it) {
      GSocket* s = it->get();
      if (s == keep || g_socket_is_closed(s) || !isIdle(s)) continue;
      g_socket_shutdown(s, TRUE, TRUE, nullptr);
      g_socket_close(s, nullptr);
      // Erasing invalidates the iterator, so the loop has to be left at once.
      sockets.erase(it);
      return true;
    }
    return false;
  }
};

namespace {

// Ends a connection from the service's side. Closing (not only shutting down) matters:
// libsoup does not watch a keep-alive connection between requests, so a client that
// went away would otherwise keep its socket open for good.
void closeSocket(GSocket* socket) {
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  g_socket_close(socket, nullptr);
}

void closeConnection(SoupServerMessage* msg) {
  if (GSocket* socket = soup_server_message_get_socket(msg)) closeSocket(socket);
}

// The time a connection has left before it is closed, kept on an object (a request, or a
// connection's socket between requests) and cancelled with it.
struct Deadline {
  // The pointers are borrowed. The deadline is stored on its owner and deleted with it, which
  // removes the timer, so the timer cannot fire for an owner that is gone.
  GObject* owner = nullptr;
  const char* key = nullptr;
  GSocket* socket = nullptr;
  guint source = 0;
  ~Deadline() {
    if (source) g_source_remove(source);
  }
};

constexpr const char* kRequestDeadline = "pavoli-request-deadline";
// The timer callback compares this key by address, so the constant itself must be passed and not
// another string with the same text.
constexpr const char* kIdleDeadline = "pavoli-idle-deadline";
constexpr const char* kActiveRequest = "pavoli-active-request";

// Sets, replaces or cancels the deadline stored under `key`. Storing a new one makes GLib delete
// the old one, whose destructor removes its timer. A time of zero or less, or a missing socket,
// just cancels.
void setDeadline(GObject* owner, const char* key, GSocket* socket, std::int64_t ms) {
  if (ms <= 0 || !socket) {
    g_object_set_data(owner, key, nullptr);
    return;
  }
  auto* d = new Deadline{owner, key, socket, 0};
  d->source = g_timeout_add(static_cast<guint>(ms), +[](gpointer data) -> gboolean {
    auto* deadline = static_cast<Deadline*>(data);
    // Cleared first, because the deadline is deleted further down in this same callback, and its
    // destructor would otherwise remove the source that is still running.
    deadline->source = 0;
    // A connection waiting between requests is closed only if no request has begun on it
    // meanwhile (that request has a deadline of its own).
    if (deadline->key != kIdleDeadline || !g_object_get_data(G_OBJECT(deadline->socket), kActiveRequest))
      closeSocket(deadline->socket);
    g_object_set_data(deadline->owner, deadline->key, nullptr);  // deletes the deadline
    return G_SOURCE_REMOVE;
  }, d);
  g_object_set_data_full(owner, key, d, [](gpointer p) { delete static_cast<Deadline*>(p); });
}

void setRequestDeadline(SoupServerMessage* msg, std::int64_t ms) {
  setDeadline(G_OBJECT(msg), kRequestDeadline, soup_server_message_get_socket(msg), ms);
}

} // namespace

void FamilyService::onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer self) {
  static_cast<FamilyService*>(self)->watchConnection(msg);
}

// Every request on every connection starts with a deadline for its headers, so a
// connection that idles or trickles is closed; then one for its body.
void FamilyService::watchConnection(SoupServerMessage* msg) {
  GSocket* socket = soup_server_message_get_socket(msg);
  // A keep-alive socket carries many requests. The mark lets it be counted once, with its first
  // request, and not again for each later one.
  if (socket && !g_object_get_data(G_OBJECT(socket), "pavoli-counted")) {
    g_object_set_data(G_OBJECT(socket), "pavoli-counted", GINT_TO_POINTER(1));
    const std::string address = remoteHost(msg);
    // Over the cap, an idle keep-alive connection of the same address makes room (a
    // browser's pool, or devices behind one address); only when all are busy is the
    // new connection refused.
    if (connections_->add(address, socket) > static_cast<std::size_t>(options_.maxConnectionsPerAddress) &&
        !connections_->closeOldestIdle(address, socket, [](GSocket* s) {
          return g_object_get_data(G_OBJECT(s), kIdleDeadline) != nullptr;
        })) {
      // A refused connection gets no deadlines or signal handlers. Its socket stays in the list
      // until dropClosed() finds it closed.
      closeConnection(msg);
      return;
    }
  }
  // Between requests libsoup does not watch a keep-alive connection: the wait for the next
  // request is timed from the end of the previous one.
  if (socket) {
    // Dropping the idle deadline cancels its timer and also marks the connection as busy, because
    // closeOldestIdle() is told to look for exactly this key.
    g_object_set_data(G_OBJECT(socket), kIdleDeadline, nullptr);
    // The message is stored as a mark to compare with later, without a reference, and must not be
    // used through this key.
    g_object_set_data(G_OBJECT(socket), kActiveRequest, msg);
  }
  setRequestDeadline(msg, options_.headerTimeoutMs);
  g_signal_connect(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
                     auto* service = static_cast<FamilyService*>(data);
                     SoupMessageHeaders* in = soup_server_message_get_request_headers(m);
                     // A chunked body has no declared length, so it is tested for separately.
                     // Without a body the deadline is cancelled by the 0, and the time the handler
                     // and the answer take is not limited here.
                     bool body = soup_message_headers_get_encoding(in) == SOUP_ENCODING_CHUNKED ||
                                 soup_message_headers_get_content_length(in) > 0;
                     setRequestDeadline(m, body ? service->options_.bodyTimeoutMs : 0);
                   }),
                   this);
  // The deadline ends with the body, so a long answer, such as a large file to a slow client, is
  // not cut off by it.
  g_signal_connect(msg, "got-body", G_CALLBACK(+[](SoupServerMessage* m, gpointer) { setRequestDeadline(m, 0); }),
                   nullptr);
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
                     setRequestDeadline(m, 0);
                     GSocket* s = soup_server_message_get_socket(m);
                     if (!s) return;
                     // The mark is cleared only if it still names this message, so that the mark
                     // of another request on the same socket survives.
                     if (g_object_get_data(G_OBJECT(s), kActiveRequest) == m)
                       g_object_set_data(G_OBJECT(s), kActiveRequest, nullptr);
                     // The wait for the next request uses the header timeout too. A timeout of
                     // zero or less therefore switches off both the header deadline and the idle
                     // one, and without an idle deadline closeOldestIdle() finds nothing to close.
                     setDeadline(G_OBJECT(s), kIdleDeadline, s, static_cast<FamilyService*>(data)->options_.headerTimeoutMs);
                   }),
                   this);
}

// ---------------------------------------------------------------- plumbing

void FamilyService::onEarly(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
  static_cast<FamilyService*>(self)->early(msg);
}

namespace {
// Running total for one chunked body. `refused` keeps the 413 from being produced again when more
// chunks arrive after the limit was passed.
struct BodyCounter {
  std::size_t limit = 0;
  std::size_t seen = 0;
  bool refused = false;
};
} // namespace

void FamilyService::early(SoupServerMessage* msg) {
  // Request bodies have a size limit: refuse a declared size above it before
  // reading, and stop keeping a body sent in chunks once it grows past it.
  std::string path = g_uri_get_path(soup_server_message_get_uri(msg));
  std::size_t limit = path == kUploadPath ? kUploadBodyLimit : kJsonBodyLimit;
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  auto refuse = [this, limit](SoupServerMessage* m) {
    // From here on, arriving body data is dropped instead of being collected in memory.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(m), FALSE);
    // Method and path are left empty, since addCors() and sendError() need no more than the
    // message and its headers.
    Request r;
    r.msg = m;
    r.in = soup_server_message_get_request_headers(m);
    r.out = soup_server_message_get_response_headers(m);
    // Reusing the connection would mean reading the unwanted body to its end first, so it is
    // closed after the answer.
    soup_message_headers_replace(r.out, "Connection", "close");
    // Without these headers a web client on an allowed origin could not read the 413 and would see
    // just a failed request.
    addCors(r);
    sendError(r, 413, "PAYLOAD_TOO_LARGE", "请求体太大（上限 " + std::to_string(limit) + " 字节）");
  };
  SoupEncoding encoding = soup_message_headers_get_encoding(in);
  // With a declared length the decision can be made now, since HTTP ends the body at that length.
  // Equal to the limit is still accepted.
  if (encoding == SOUP_ENCODING_CONTENT_LENGTH) {
    if (static_cast<std::uint64_t>(soup_message_headers_get_content_length(in)) > limit) refuse(msg);
    return;
  }
  if (encoding == SOUP_ENCODING_NONE) return;
  auto* counter = new BodyCounter{limit, 0, false};
  g_object_set_data_full(G_OBJECT(msg), "pavoli-body-counter", counter,
                         [](gpointer p) { delete static_cast<BodyCounter*>(p); });
  // `refuse` is a local that is gone when early() returns, while chunks arrive later. A copy on
  // the heap goes with the signal, and the handler's destroy function deletes it.
  struct Closure {
    FamilyService* self;
    decltype(refuse) refuseFn;
  };
  auto* closure = new Closure{this, refuse};
  g_signal_connect_data(
      msg, "got-chunk",
      G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer data) {
        auto* c = static_cast<BodyCounter*>(g_object_get_data(G_OBJECT(m), "pavoli-body-counter"));
        if (!c || c->refused) return;
        // The total is compared after each chunk, so no more than the chunk that crosses the limit
        // is taken in beyond it. With a limit of 1000, two chunks of 600 make 1200 and the second
        // is refused.
        c->seen += g_bytes_get_size(chunk);
        if (c->seen > c->limit) {
          c->refused = true;
          static_cast<Closure*>(data)->refuseFn(m);
        }
      }),
      closure, [](gpointer data, GClosure*) { delete static_cast<Closure*>(data); }, static_cast<GConnectFlags>(0));
}

void FamilyService::onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer self) {
  auto* service = static_cast<FamilyService*>(self);
  Request r;
  r.msg = msg;
  r.method = soup_server_message_get_method(msg);
  r.path = g_uri_get_path(soup_server_message_get_uri(msg));
  r.in = soup_server_message_get_request_headers(msg);
  r.out = soup_server_message_get_response_headers(msg);
  // The table is null for a URL without a query. Unlike the path, its names and values have
  // already been percent-decoded by libsoup.
  if (query) {
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, query);
    while (g_hash_table_iter_next(&it, &k, &v)) r.query[static_cast<const char*>(k)] = static_cast<const char*>(v);
  }
  service->handle(r);
}

// Catches what route() throws, because an exception must not travel through libsoup's C code,
// which called onRequest(). Handlers can thus throw on an internal failure, and the client gets a
// 500 while the details go to stderr.
void FamilyService::handle(Request& r) {
  try {
    route(r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "family-service: internal error on %s %s: %s\n", r.method.c_str(), r.path.c_str(), e.what());
    sendError(r, 500, "INTERNAL_ERROR", "服务出了点问题，请稍后再试");
  }
}

void FamilyService::sendJson(Request& r, unsigned status, const nlohmann::json& body) {
  // Invalid UTF-8 in a stored or submitted text is replaced by U+FFFD. The library's default would
  // throw, and one bad string would turn the whole answer into a 500.
  sendJsonText(r, status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void FamilyService::sendJsonText(Request& r, unsigned status, const std::string& text) {
  soup_message_headers_replace(r.out, "Cache-Control", "no-store");
  soup_server_message_set_status(r.msg, status, nullptr);
  // The text is copied because callers pass temporaries or a cached string that may be rebuilt
  // while libsoup is still sending.
  soup_server_message_set_response(r.msg, "application/json; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

void FamilyService::sendError(Request& r, unsigned status, const std::string& code, const std::string& message) {
  sendJson(r, status, errorJson(code, message));
}

// Names the one asking origin instead of "*" and adds nothing for a missing or disallowed one, so
// the browser then withholds the answer from the page. Vary tells caches that the answer differs
// by origin. The exposed headers are ones a script could not otherwise read across origins, such
// as Retry-After.
void FamilyService::addCors(Request& r) {
  const char* origin = r.header("Origin");
  if (!origin || !isAllowedOrigin(origin)) return;
  soup_message_headers_replace(r.out, "Access-Control-Allow-Origin", origin);
  soup_message_headers_append(r.out, "Vary", "Origin");
  soup_message_headers_replace(r.out, "Access-Control-Expose-Headers",
                               "Content-Range, Content-Length, Accept-Ranges, Retry-After");
}

// Picks the handler in a fixed order: throttled parents, preflight, open endpoints, the signed
// kids' API, uploads and files, the parents' pages, and last a 404. Every branch returns once it
// has answered, because a later answer would overwrite the first.
void FamilyService::route(Request& r) {
  const std::string& p = r.path;
  const bool isParents = startsWith(p, "/admin");
  if (auto* wait = static_cast<std::int64_t*>(g_object_get_data(G_OBJECT(r.msg), kParentWaitKey))) {
    // Rounded up so that the client does not come back too early: 1500 ms gives 2 seconds, and 1
    // ms gives 1.
    soup_message_headers_replace(r.out, "Retry-After", std::to_string((*wait + 999) / 1000).c_str());
    sendError(r, 429, "TOO_MANY_ATTEMPTS", "密码试错次数太多，请稍后再试");
    return;
  }
  // The parents' pages get no CORS headers, so scripts from other origins cannot read them.
  if (!isParents) addCors(r);

  // A browser sends a preflight without the signature headers or the token, so it has to be
  // answered before either is asked for.
  if (r.method == "OPTIONS") {
    const char* origin = r.header("Origin");
    if (!origin || !isAllowedOrigin(origin) || isParents) {
      sendError(r, 403, "ORIGIN_NOT_ALLOWED", "不允许这个来源的跨域请求");
      return;
    }
    soup_message_headers_replace(r.out, "Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS");
    soup_message_headers_replace(r.out, "Access-Control-Allow-Headers",
                                 "Content-Type, Authorization, X-Client-Type, X-Timestamp, X-Nonce, X-Sign, X-Device-Id, Range");
    soup_message_headers_replace(r.out, "Access-Control-Max-Age", "600");
    // A browser sends this when a page wants to reach an address on a private network, and expects
    // the matching header before it goes on.
    if (r.header("Access-Control-Request-Private-Network"))
      soup_message_headers_replace(r.out, "Access-Control-Allow-Private-Network", "true");
    soup_server_message_set_status(r.msg, 204, nullptr);
    return;
  }

  // Sends the 405 itself when the method is wrong, so a caller has nothing left to do but return.
  auto only = [&](const char* method) {
    if (r.method == method) return true;
    soup_message_headers_replace(r.out, "Allow", method);
    sendError(r, 405, "METHOD_NOT_ALLOWED", std::string("这个地址只接受 ") + method + " 请求");
    return false;
  };

  if (p == "/api/public/time") {
    if (only("GET")) time(r);
    return;
  }
  if (p == "/api/pair/start") {
    if (only("POST")) pairStart(r);
    return;
  }
  if (p == "/api/pair/finish") {
    if (only("POST")) pairFinish(r);
    return;
  }

  if (startsWith(p, "/api/kids/")) {
    // "/api/kids/" is 10 characters long, so `rest` starts right after it.
    const std::string rest = p.substr(10);
    if (rest == "verify") {
      // Verifying the passcode is how a client gets its token, so authorise() is not asked here.
      // verify() also spends the nonce itself, once the passcode has proved right.
      if (only("POST") && checkSigned(r)) verify(r);
      return;
    }
    // Find the route first, so that an unknown path is a 404 whatever the headers.
    enum class K { Family, Collections, Collection, Episode, Sign, Report, Activity } kind;
    std::string arg;
    const char* method = "GET";
    if (rest == "family") kind = K::Family;
    else if (rest == "collections") kind = K::Collections;
    else if (startsWith(rest, "collections/") && rest.size() > 12 && rest.find('/', 12) == std::string::npos) {
      // The prefix "collections/" has 12 characters. The test asks for something after it and no
      // further slash, so collections/abc gives "abc" and collections/abc/d is unknown.
      kind = K::Collection;
      arg = rest.substr(12);
    } else if (startsWith(rest, "episodes/") && rest.size() > 14 && rest.compare(rest.size() - 5, 5, "/play") == 0 &&
               rest.find('/', 9) == rest.size() - 5) {
      // The prefix "episodes/" takes 9 characters and "/play" takes 5, so more than 14 are needed
      // for an id. episodes/42/play has 16, which leaves 2 characters from position 9: "42".
      kind = K::Episode;
      arg = rest.substr(9, rest.size() - 14);
    } else if (rest == "snapshots/sign") kind = K::Sign;
    else if (rest == "snapshots") {
      kind = K::Report;
      method = "POST";
    } else if (rest == "activity") {
      kind = K::Activity;
      method = "POST";
    } else {
      sendError(r, 404, "NOT_FOUND", "没有这个接口");
      return;
    }
    // The signature is checked before the token is looked up, and the nonce is spent last. A
    // request refused on the way leaves its nonce unused and takes no room in the nonce memory.
    if (!only(method) || !checkSigned(r)) return;
    auto familyId = authorise(r);
    if (!familyId || !useNonce(r)) return;
    switch (kind) {
      case K::Family: family(r, *familyId); break;
      case K::Collections: collections(r, *familyId); break;
      case K::Collection: collection(r, *familyId, arg); break;
      case K::Episode: episodePlay(r, *familyId, arg); break;
      case K::Sign: snapshotSign(r, *familyId); break;
      case K::Report: snapshotReport(r, *familyId); break;
      case K::Activity: activity(r, *familyId); break;
    }
    return;
  }

  if (p == kUploadPath) {
    // An upload carries no signature. The one-time token in its form, handed out by
    // snapshotSign(), is what permits it.
    if (only("POST")) upload(r);
    return;
  }
  if (startsWith(p, "/media/")) {
    // The part after the prefix is still percent-encoded; serveFile() decodes it and then checks
    // it.
    serveFile(r, paths_.media, p.substr(7), true);
    return;
  }
  if (startsWith(p, "/releases/")) {
    serveFile(r, paths_.releases, p.substr(10), true);
    return;
  }
  if (p == "/api/versions") {
    if (only("GET")) versions(r);
    return;
  }
  // The feed path comes from the settings, so it is tried after the fixed paths above and cannot
  // take one of them over. It does come before the parents' pages.
  if (feedRoute_) {
    if (auto q = feedRoute_->match(p, r.query)) {
      if (only("GET")) feed(r, *q);
      return;
    }
  }

  if (isParents) {
    if (p == kDevicesPage) {
      if (only("GET")) devicesPage(r, 200, "", "", std::nullopt);
      return;
    }
    if (startsWith(p, std::string(kDevicesPage) + "/")) {
      if (only("POST")) devicesPost(r, p.substr(std::string(kDevicesPage).size() + 1));
      return;
    }
    // This must be tested before the general prefix further down, which would take "new" for a
    // family's id and hand it to parentsUpdate().
    if (p == std::string(kParentsPage) + "/new") {
      if (only("POST")) createFamily(r);
      return;
    }
    // The parents' centre is asked before the remaining pages and returns true when it took the
    // request, which then needs nothing more.
    if (centre_->handle(r.msg, r.method, p, r.query)) return;
    if (p == kParentsPage) {
      if (!only("GET")) return;
      std::string notice, error;
      std::optional<std::int64_t> errorFamily;
      if (auto it = r.query.find("saved"); it != r.query.end()) {
        // What is shown is the parsed number and not the query text, so a made-up value cannot put
        // words on the page.
        if (auto id = parseRecordId(it->second)) notice = "家庭 #" + std::to_string(*id) + " 的设置已保存";
      }
      // A result left by an earlier redirect replaces the "saved" notice if both are present.
      if (auto note = centre_->resultOf(r.query)) {
        notice = note->notice;
        error = note->error;
        errorFamily = note->family;
      }
      parentsPage(r, 200, notice, error, errorFamily);
    } else if (startsWith(p, std::string(kParentsPage) + "/")) {
      if (only("POST")) parentsUpdate(r, p.substr(std::string(kParentsPage).size() + 1));
    } else if (startsWith(p, "/admin/parent/snapshots/")) {
      // "/admin/parent/snapshots/" has 24 characters; what follows is the record's id.
      if (only("GET")) parentsSnapshot(r, p.substr(24));
    } else if (p == "/admin" || p == "/admin/" || p == "/admin/parent" || p == "/admin/parent/") {
      soup_server_message_set_redirect(r.msg, 303, kParentsPage);
    } else {
      sendError(r, 404, "NOT_FOUND", "没有这个页面");
    }
    return;
  }

  sendError(r, 404, "NOT_FOUND", "没有这个地址");
}

// ---------------------------------------------------------------- kids' API

bool FamilyService::checkSigned(Request& r) {
  // A paired device signs with its own key; a device the parents unpaired is refused at once.
  std::string constant = settings_.signingConstant;
  std::optional<PairingDesk::SigningDevice> device;
  const char* deviceId = r.header("X-Device-Id");
  // A request without this header is checked against the shared constant from the settings.
  if (deviceId) {
    device = desk_->signingDevice(deviceId);
    // An id without a key is refused here and does not fall back to the shared constant. The
    // separate code lets the client tell that it must pair again.
    if (!device) {
      sendJson(r, 401, {{"code", "DEVICE_UNPAIRED"}, {"statusMessage", "DEVICE_UNPAIRED"},
                        {"message", "这台设备没有配对或已解除配对，请重新配对"}});
      return false;
    }
    constant = device->key;
  }
  const char* type = r.header("X-Client-Type");
  const char* ts = r.header("X-Timestamp");
  const char* nonce = r.header("X-Nonce");
  const char* sign = r.header("X-Sign");
  if (!type || !ts || !nonce || !sign) {
    sendError(r, 403, "INVALID_SIGNATURE", "缺少签名请求头");
    return false;
  }
  SignatureHeaders h{type, ts, nonce, sign};
  // Taken once, so the expiry check and the last-seen time below work from the same moment.
  std::int64_t now = nowMs();
  switch (checkSignature(h, constant, now)) {
    case SignatureCheck::Malformed:
      sendError(r, 403, "INVALID_SIGNATURE", "签名请求头格式不对");
      return false;
    case SignatureCheck::BadSignature:
      sendError(r, 403, "INVALID_SIGNATURE", "签名不正确");
      return false;
    case SignatureCheck::Expired:
      sendError(r, 403, "REQUEST_EXPIRED", "请求时间不在允许范围内，请同步时间后重试");
      return false;
    case SignatureCheck::Ok:
      break;
  }
  r.nonce = h.nonce;
  // std::stoll throws on text that is not a number, so this has to stay behind the signature
  // check.
  r.timestampMs = std::stoll(h.timestamp);
  if (device) {
    r.deviceOrigin = device->origin;
    // "Last seen" is for the parents' list: a minute's precision is enough, and spares a write per request.
    if (!device->lastSeen || now - *device->lastSeen > 60'000) devices_.touch(deviceId, now);
  }
  return true;
}

bool FamilyService::useNonce(Request& r) {
  // Spends the nonce, so it may be called once per request, and before the request has any effect.
  // When the memory is full, new requests are turned away with a 503; making room by forgetting a
  // nonce early would let its request be repeated.
  switch (nonces_.remember(r.nonce, r.timestampMs, nowMs())) {
    case NonceMemory::Result::Replayed:
      sendError(r, 403, "REPLAYED_NONCE", "这个请求已经用过了");
      return false;
    case NonceMemory::Result::Full:
      soup_message_headers_replace(r.out, "Retry-After", "5");
      sendError(r, 503, "BUSY", "请求太多了，请稍后再试");
      return false;
    case NonceMemory::Result::Fresh:
      break;
  }
  // Written to the log with the time it may be forgotten, so that the constructor can load it
  // again after a restart.
  nonceLog_.add(r.nonce, nonces_.forgetAt(r.timestampMs), nowMs());
  return true;
}

// Finds the family a bearer token stands for. When it returns nullopt, the 401 has already been
// sent, so the caller must return without answering.
std::optional<std::int64_t> FamilyService::authorise(Request& r) {
  const char* auth = r.header("Authorization");
  if (!auth || g_ascii_strncasecmp(auth, "Bearer ", 7) != 0) {
    sendError(r, 401, "UNAUTHORIZED", "缺少家庭令牌，请先输入口令");
    return std::nullopt;
  }
  // Skips the 7 characters of the scheme, which was matched in any letter case. Further spaces are
  // dropped below.
  std::string token(auth + 7);
  while (!token.empty() && token.front() == ' ') token.erase(token.begin());
  std::optional<std::int64_t> family;
  // The store is asked by hash, as verify() saved the token that way. Empty or very long tokens
  // are refused without hashing.
  if (!token.empty() && token.size() <= 256) family = store_.familyForToken(sha256Hex(token), nowMs());
  if (!family) sendError(r, 401, "UNAUTHORIZED", "家庭令牌无效或已过期，请重新输入口令");
  return family;
}

// As with authorise(), nullopt means that the error answer has already been sent.
std::optional<nlohmann::json> FamilyService::jsonBody(Request& r) {
  auto body = parseJsonObject(r.body());
  if (!body) sendError(r, 400, "INVALID_REQUEST", "请求体应为 JSON 对象");
  return body;
}

// Open to unsigned requests, because a client with a wrong clock would have its signatures refused
// as expired and needs this time to correct itself.
void FamilyService::time(Request& r) { sendJson(r, 200, {{"now", nowMs()}}); }

void FamilyService::verify(Request& r) {
  const char* client = soup_server_message_get_remote_host(r.msg);
  std::string clientKey = client ? client : "?";
  std::int64_t now = nowMs();
  // Asked before the body is looked at, so during the wait even a right passcode is not tried.
  if (std::int64_t wait = throttle_.waitMs(clientKey, now); wait > 0) {
    soup_message_headers_replace(r.out, "Retry-After", std::to_string((wait + 999) / 1000).c_str());
    sendError(r, 429, "TOO_MANY_ATTEMPTS", "口令试错次数太多，请稍后再试");
    return;
  }
  auto body = jsonBody(r);
  if (!body) return;
  auto given = readPasscode(*body);
  if (!given) {
    sendError(r, 400, "INVALID_REQUEST", "缺少口令 passcode");
    return;
  }
  const std::string& passcode = *given;
  std::optional<Family> family;
  // An empty or overlong passcode is not looked up, but still counts below as a wrong attempt. A
  // body without a passcode does not count.
  if (!passcode.empty() && passcode.size() <= 64) family = store_.familyByPasscodeHash(passcodeHash(passcode));
  if (!family) {
    throttle_.recordFailure(clientKey, now);
    sendError(r, 400, "INVALID_PASSCODE", "口令不对");
    return;
  }
  // Spent before the token is made, so a repeated copy of this request cannot obtain a second
  // token.
  if (!useNonce(r)) return;
  std::string token = randomHex(32);
  store_.forgetExpiredTokens(now);
  // Only the hash is stored. The token itself leaves in the answer below and cannot be read back
  // from the store later.
  store_.addToken(sha256Hex(token), family->id, now + options_.tokenTtlMs);
  sendJson(r, 200, {{"token", token}, {"family", familyJson(*family)}});
}

void FamilyService::family(Request& r, std::int64_t familyId) {
  auto f = store_.familyById(familyId);
  // The family may be gone although its token was still found. The client then gets the same
  // status and code as for an invalid token.
  if (!f) {
    sendError(r, 401, "UNAUTHORIZED", "家庭不存在");
    return;
  }
  sendJson(r, 200, {{"family", familyJson(*f)}});
}

void FamilyService::collections(Request& r, std::int64_t familyId) {
  std::optional<std::string> type;
  if (auto it = r.query.find("type"); it != r.query.end() && !it->second.empty()) type = it->second;
  if (type && *type != "video" && *type != "music" && *type != "book") {
    // Not a type the service knows: nothing matches (and nothing is cached for it).
    nlohmann::json items = nlohmann::json::array();
    for (const auto& c : store_.collections(familyId, type)) items.push_back(collectionJson(c, mediaBaseFor(r)));
    sendJson(r, 200, {{"items", items}});
    return;
  }
  const std::string& mediaBase = mediaBaseFor(r);
  // The media base is part of the key because the cached text is built with it, and paired devices
  // may use different origins. The newline keeps type and base apart; a missing type becomes an
  // empty string.
  auto& cached = collectionLists_[{familyId, type.value_or("") + "\n" + mediaBase}];
  // The finished JSON text is kept, so a hit needs neither the collections query nor a new dump. A
  // changed content version makes each list rebuild on its next use.
  if (cached.version != store_.contentVersion()) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& c : store_.collections(familyId, type)) items.push_back(collectionJson(c, mediaBase));
    cached.text = nlohmann::json{{"items", items}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    cached.version = store_.contentVersion();
  }
  sendJsonText(r, 200, cached.text);
}

void FamilyService::collection(Request& r, std::int64_t familyId, const std::string& rawSlug) {
  auto slug = decodePathSegment(rawSlug);
  std::optional<Collection> c;
  // A slug that cannot be decoded, is empty or exceeds 200 bytes gets the same 404 as an unknown
  // one.
  if (slug && !slug->empty() && slug->size() <= 200) c = store_.collectionBySlug(familyId, *slug);
  if (!c) {
    sendError(r, 404, "NOT_FOUND", "没有找到这个星球");
    return;
  }
  sendJson(r, 200, collectionDetailJson(*c, store_.episodes(c->id), mediaBaseFor(r)));
}

void FamilyService::episodePlay(Request& r, std::int64_t familyId, const std::string& rawId) {
  auto id = parseRecordId(rawId);
  std::optional<Episode> e;
  // The family takes part in the lookup, so an episode of another family looks the same to the
  // client as one that does not exist.
  if (id) e = store_.episodeForFamily(familyId, *id);
  if (!e) {
    sendError(r, 404, "NOT_FOUND", "没有找到这一集");
    return;
  }
  sendJson(r, 200, episodeJson(*e, mediaBaseFor(r)));
}

// First of three steps for a snapshot. A ticket for a new key is stored here, upload() redeems its
// token together with the picture, and snapshotReport() turns the used ticket into a snapshot
// record.
void FamilyService::snapshotSign(Request& r, std::int64_t familyId) {
  auto f = store_.familyById(familyId);
  if (!f || f->settings.snapshotEnabled == 0) {
    sendError(r, 403, "SNAPSHOTS_DISABLED", "家长关闭了抓拍");
    return;
  }
  std::int64_t now = nowMs();
  GUniquePtr<GDateTime> date(g_date_time_new_now_utc());
  GCharPtr day(g_date_time_format(date.get(), "%Y%m%d"));
  // For family 7 the key has the form snapshots/7/day/random.jpg, with the day in UTC. The random
  // part keeps pictures of one day apart.
  std::string key = "snapshots/" + std::to_string(familyId) + "/" + day.get() + "/" + randomHex(12) + ".jpg";
  std::string token = randomHex(32);
  std::int64_t expires = now + options_.uploadTtlMs;
  // The file's name on disk is settled now and kept in the ticket, so upload() does not take it
  // from the client. The token is stored as a hash.
  store_.addTicket(familyId, key, sha256Hex(token), expires, storedObjectName(key));
  // A paired device uploads to the origin it paired with, as the configured upload host may not be
  // the address it knows. Other clients get the configured one.
  sendJson(r, 200, {{"token", token}, {"key", key}, {"uploadUrl", r.deviceOrigin.empty() ? uploadUrl_ : r.deviceOrigin + kUploadPath}, {"expiresAt", expires}});
}

void FamilyService::snapshotReport(Request& r, std::int64_t familyId) {
  auto body = jsonBody(r);
  if (!body) return;
  auto read = readSnapshotReport(*body);
  if (!read.body) {
    sendError(r, 400, "INVALID_REQUEST", read.error);
    return;
  }
  const SnapshotReportBody& report = *read.body;
  // The family is part of the lookup, so a client cannot report on a ticket of another family.
  auto ticket = store_.ticketByKey(familyId, report.key);
  if (!ticket) {
    sendError(r, 404, "UNKNOWN_SNAPSHOT", "没有这张抓拍的上传凭证");
    return;
  }
  // The upload has to come first; until `usedAt` is set there is no picture for the record to
  // point to.
  if (!ticket->usedAt) {
    sendError(r, 409, "SNAPSHOT_NOT_UPLOADED", "这张抓拍还没有上传");
    return;
  }
  Snapshot s;
  s.familyId = familyId;
  s.key = report.key;
  s.kind = report.kind;
  s.distanceCm = report.distanceCm;
  s.deviceClass = report.deviceClass;
  s.storedName = ticket->storedName;
  // The time is the service's own, taken when the report arrives, and not one sent by the client.
  s.at = nowMs();
  if (!store_.addSnapshot(s)) {
    sendError(r, 409, "ALREADY_REPORTED", "这张抓拍已经报告过了");
    return;
  }
  sendJson(r, 200, {{"ok", true}});
}

void FamilyService::activity(Request& r, std::int64_t familyId) {
  auto body = jsonBody(r);
  if (!body) return;
  auto read = readActivity(*body);
  if (!read.body) {
    sendError(r, 400, "INVALID_REQUEST", read.error);
    return;
  }
  // The names are bound by position, so a change in the order of the activity body's members has
  // to be repeated here.
  const auto& [action, collectionId, episodeId, pagesTurned, seconds] = *read.body;
  // Both ids are optional, but a given one must belong to this family, so activity cannot be
  // recorded on another family's content.
  if ((collectionId && !store_.collectionBelongsTo(*collectionId, familyId)) ||
      (episodeId && !store_.episodeForFamily(familyId, *episodeId))) {
    sendError(r, 400, "INVALID_REQUEST", "collectionId 或 episodeId 不属于这个家庭");
    return;
  }
  const char* client = r.header("X-Client-Type");
  store_.addActivity(familyId, action, collectionId, episodeId, client ? client : "", nowMs(), pagesTurned, seconds);
  sendJson(r, 200, {{"ok", true}});
}

// ---------------------------------------------------------------- storage, media, releases

void FamilyService::upload(Request& r) {
  // The form is parsed first, then the ticket is found by its token and checked for key, use and
  // expiry, and last the picture is inspected. Nothing is written before all of this has passed.
  std::string body = r.body();
  auto parsed = parseUploadForm(r.header("Content-Type"), body);
  if (!parsed.form) {
    sendError(r, 400, "INVALID_FORM", parsed.error);
    return;
  }
  const UploadForm& form = *parsed.form;
  if (form.file.size() > kUploadFileLimit) {
    sendError(r, 413, "PAYLOAD_TOO_LARGE", "图片太大");
    return;
  }
  std::optional<UploadTicket> ticket;
  if (!form.token.empty() && form.token.size() <= 256) ticket = store_.ticketByTokenHash(sha256Hex(form.token));
  if (!ticket) {
    sendError(r, 401, "INVALID_UPLOAD_TOKEN", "上传凭证无效");
    return;
  }
  if (ticket->key != form.key) {
    sendError(r, 403, "KEY_MISMATCH", "上传凭证与对象键不符");
    return;
  }
  if (ticket->usedAt) {
    sendError(r, 409, "UPLOAD_TOKEN_USED", "上传凭证已经用过了");
    return;
  }
  std::int64_t now = nowMs();
  // The limit itself is already too late: a ticket that expires at 5000 is refused at 5000 and
  // accepted at 4999.
  if (ticket->expiresAt <= now) {
    sendError(r, 401, "UPLOAD_TOKEN_EXPIRED", "上传凭证已过期");
    return;
  }
  if (!looksLikeJpeg(form.file)) {
    sendError(r, 400, "NOT_A_JPEG", "只接受 JPEG 图片");
    return;
  }
  auto name = safeRelativePath(ticket->storedName);
  // The name was made by the service itself, so a bad one is an internal error and not the
  // client's. The exception becomes a 500 in handle().
  if (!name || name->find('/') != std::string::npos) throw std::runtime_error("stored object name is not plain");
  std::string target = paths_.uploads + "/" + *name;
  GErrorOut err;
  // The consistent mode writes a temporary file and renames it, so an interruption does not leave
  // half a picture under the final name. Mode 0600 limits reading to the service's own user.
  if (!g_file_set_contents_full(target.c_str(), form.file.data(), static_cast<gssize>(form.file.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, err.out()))
    throw std::runtime_error(std::string("cannot store upload: ") + err.message());
  // The ticket is marked as used after the picture is on disk, so a failed write leaves the token
  // valid for another try.
  if (!store_.useTicket(ticket->id, now)) {
    g_unlink(target.c_str());
    sendError(r, 409, "UPLOAD_TOKEN_USED", "上传凭证已经用过了");
    return;
  }
  sendJson(r, 200, {{"key", ticket->key}, {"hash", sha256Hex(form.file)}});
}

namespace {

// One file answer being written: the open file and the bytes still to send.
// Chunks are read as the connection takes them, so an answer never holds more
// than one chunk of the file in memory, however large the file or slow the client.
struct FileStream {
  // The value -1 means not open. The destructor closes the file on each early return of
  // serveFile(), and later when the message is destroyed.
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t remaining = 0;
  // Guards against completing the body twice, since the signal for the last written chunk also
  // leads to appendNextChunk().
  bool completed = false;
  ~FileStream() {
    if (fd >= 0) close(fd);
  }
};

constexpr std::size_t kFileChunk = 64 * 1024;

// Appends the next chunk, or completes the body; false on a read error.
bool appendNextChunk(SoupServerMessage* msg, FileStream& f) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (f.completed) return true;
  // Reached at once for an empty file, whose body is completed without a chunk.
  if (f.remaining <= 0) {
    f.completed = true;
    soup_message_body_complete(body);
    return true;
  }
  // A file of 150000 bytes goes out as chunks of 65536, 65536 and 18928.
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(f.remaining, kFileChunk));
  auto* buffer = static_cast<char*>(g_malloc(want));
  ssize_t got;
  // pread() takes its position from the struct and not from the descriptor. A call interrupted by
  // a signal is simply repeated.
  do got = pread(f.fd, buffer, want, f.offset);
  while (got < 0 && errno == EINTR);
  // Zero counts as a failure as well: the file has become shorter than when its size was taken,
  // and the promised length can no longer be met.
  if (got <= 0) {
    g_free(buffer);
    return false;
  }
  f.offset += got;
  f.remaining -= got;
  // libsoup owns the buffer from here and frees it, so it must not be touched afterwards.
  soup_message_body_append(body, SOUP_MEMORY_TAKE, buffer, static_cast<gsize>(got));
  // Completed with the last chunk: libsoup may not report that chunk written before it ends
  // the message, and a body left open would hold the connection for good.
  if (f.remaining == 0) {
    f.completed = true;
    soup_message_body_complete(body);
  }
  return true;
}

} // namespace

// Answers GET and HEAD for one file below `root`, whole or as a single byte range. `isPublic`
// decides nothing but the Cache-Control header; who may ask has to be settled by the caller.
void FamilyService::serveFile(Request& r, const std::string& root, const std::string& rawRelative, bool isPublic) {
  if (r.method != "GET" && r.method != "HEAD") {
    soup_message_headers_replace(r.out, "Allow", "GET, HEAD");
    sendError(r, 405, "METHOD_NOT_ALLOWED", "这个地址只接受 GET 请求");
    return;
  }
  GCharPtr decoded(g_uri_unescape_string(rawRelative.c_str(), nullptr));
  std::optional<std::string> relative;
  // The check comes after decoding, so dots and slashes written as percent codes are judged as
  // what they stand for. Text that cannot be decoded ends in the same 400.
  if (decoded) relative = safeRelativePath(decoded.get());
  if (!relative) {
    sendError(r, 400, "INVALID_PATH", "文件路径不合法");
    return;
  }
  auto type = contentTypeForPath(*relative);
  auto notFound = [&] { sendError(r, 404, "NOT_FOUND", "文件不存在"); };
  if (!type) return notFound();
  // Links are followed, then the kernel says where the open file really is: anything
  // outside the served folder (a linked folder anywhere on the path, a linked file) is refused.
  auto stream = std::make_unique<FileStream>();
  std::string full = root + "/" + *relative;
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. What kind of file it is gets checked afterwards.
  stream->fd = g_open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (stream->fd < 0) return notFound();
  GCharPtr realRoot(realpath(root.c_str(), nullptr));
  // The question is put about the open descriptor, which is also the one read from later. A link
  // changed after this check therefore has no effect on what is sent.
  GCharPtr realFile(g_file_read_link(("/proc/self/fd/" + std::to_string(stream->fd)).c_str(), nullptr));
  if (!realRoot || !realFile) return notFound();
  if (!isInsideFolder(realRoot.get(), realFile.get())) {
    std::fprintf(stderr, "family-service: refused %s: a link leads out of the served folder\n", r.path.c_str());
    return notFound();
  }
  struct stat st;
  // Folders, pipes and devices can be opened too, so anything but a regular file is turned away
  // here.
  if (fstat(stream->fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
  std::int64_t size = st.st_size;

  ByteRange range = parseByteRange(r.header("Range"), size);
  soup_message_headers_replace(r.out, "Accept-Ranges", "bytes");
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    soup_message_headers_replace(r.out, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    sendError(r, 416, "RANGE_NOT_SATISFIABLE", "请求的字节范围不合法或超出文件大小");
    return;
  }
  soup_message_headers_replace(r.out, "Cache-Control", isPublic ? "public, max-age=3600" : "private, no-store");
  soup_message_headers_set_content_type(r.out, type->c_str(), nullptr);
  if (range.kind == ByteRange::Kind::Partial) {
    soup_message_headers_set_content_range(r.out, range.first, range.last, size);
    stream->offset = range.first;
    // Both ends are included, so the range from 100 to 199 is 100 bytes long.
    stream->remaining = range.last - range.first + 1;
    soup_server_message_set_status(r.msg, 206, nullptr);
  } else {
    stream->remaining = size;
    soup_server_message_set_status(r.msg, 200, nullptr);
  }
  // The body is not kept once written, which also keeps libsoup from answering
  // a Range header on its own (it would copy the file once per range).
  SoupMessageBody* out = soup_server_message_get_response_body(r.msg);
  soup_message_body_set_accumulate(out, FALSE);
  soup_message_headers_set_content_length(r.out, stream->remaining);
  // A HEAD answer has the same headers as GET and ends here. `stream` still owns the file and
  // closes it.
  if (r.method == "HEAD") return;

  FileStream* f = stream.get();
  // The message owns the stream from here on, so the pointer given to the signal below stays valid
  // as long as the message lives.
  g_object_set_data_full(G_OBJECT(r.msg), "pavoli-file-stream", stream.release(),
                         [](gpointer p) { delete static_cast<FileStream*>(p); });
  g_signal_connect(r.msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* msg, gpointer data) {
                     // The status line is already sent: a short answer ends with the connection.
                     if (!appendNextChunk(msg, *static_cast<FileStream*>(data))) closeConnection(msg);
                   }),
                   f);
  // The signal comes after a chunk has been written, so the first one has to be appended by hand
  // to start the sequence.
  if (!appendNextChunk(r.msg, *f)) {
    // Nothing has been sent yet, so a proper error is still possible. Accumulation and the headers
    // that described the file are undone first, as the error body has a length of its own.
    soup_message_body_set_accumulate(out, TRUE);
    soup_message_headers_remove(r.out, "Content-Range");
    soup_message_headers_remove(r.out, "Content-Length");
    sendError(r, 500, "INTERNAL_ERROR", "文件读不出来");
  }
}

void FamilyService::versions(Request& r) {
  std::vector<Release> releases;
  GCharPtr text;
  char* raw = nullptr;
  // Read anew for every request, so a changed release list takes effect without a restart. A file
  // that cannot be read gives an empty list and not an error.
  if (g_file_get_contents(paths_.releasesJson.c_str(), &raw, nullptr, nullptr)) {
    text.reset(raw);
    releases = parseReleases(text.get());
  }
  if (auto it = r.query.find("target"); it != r.query.end()) {
    nlohmann::json answer = nlohmann::json::object();
    // If nothing fits the asked target, the answer is an empty object with status 200.
    if (auto rel = mobileRelease(releases, it->second)) answer["release"] = *rel;
    sendJson(r, 200, answer);
    return;
  }
  sendJson(r, 200, versionsAnswer(releases));
}

void FamilyService::feed(Request& r, const FeedQuery& q) {
  std::vector<Release> releases;
  char* raw = nullptr;
  if (g_file_get_contents(paths_.releasesJson.c_str(), &raw, nullptr, nullptr)) {
    GCharPtr text(raw);
    releases = parseReleases(text.get());
  }
  auto answer = feedAnswer(releases, q.target, q.arch, q.version);
  // There is no update to offer, which this endpoint says with an empty 204.
  if (!answer) {
    soup_message_headers_replace(r.out, "Cache-Control", "no-store");
    soup_server_message_set_status(r.msg, 204, nullptr);
    return;
  }
  sendJson(r, 200, *answer);
}

// ---------------------------------------------------------------- parents' page

void FamilyService::parentsPage(Request& r, int status, const std::string& notice, const std::string& error,
                                std::optional<std::int64_t> errorFamily) {
  AdminPageData d;
  d.families = store_.families();
  d.activity = store_.recentActivity(50);
  d.snapshots = store_.recentSnapshots(30);
  // The token goes into the page's forms and is compared when they are posted. It is made in the
  // constructor, so a page loaded before a restart is refused as expired.
  d.csrfToken = csrfToken_;
  d.notice = notice;
  d.error = error;
  d.errorFamily = errorFamily;
  std::string html = renderAdminPage(d);
  soup_message_headers_replace(r.out, "Cache-Control", "no-store");
  // With default-src 'none' and no script source, the browser runs no script on this page. Images
  // from the service itself are allowed for the snapshots.
  soup_message_headers_replace(r.out, "Content-Security-Policy",
                               "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; "
                               "frame-ancestors 'none'; base-uri 'none'");
  soup_message_headers_replace(r.out, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(r.out, "Referrer-Policy", "no-referrer");
  soup_server_message_set_status(r.msg, static_cast<guint>(status), nullptr);
  soup_server_message_set_response(r.msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, html.data(), html.size());
}

void FamilyService::parentsUpdate(Request& r, const std::string& rawId) {
  auto id = parseRecordId(rawId);
  if (!id || !store_.familyById(*id)) {
    // The result travels through a redirect, so reloading the page afterwards does not post the
    // form again.
    centre_->redirectWithResult(r.msg, kParentsPage, {"", "没有这个家庭", "", {}});
    return;
  }
  const char* type = r.header("Content-Type");
  std::string body = r.body();
  std::map<std::string, std::string> form;
  // The 33 characters compared are the bare type, so a charset parameter may follow. Any other
  // type leaves the form empty, and the token check below then refuses it.
  if (type && g_ascii_strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0) {
    GUniquePtr<GHashTable> table(soup_form_decode(body.c_str()));
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table.get());
    while (g_hash_table_iter_next(&it, &k, &v)) form[static_cast<const char*>(k)] = static_cast<const char*>(v);
  }
  if (!constantTimeEquals(form["csrf"], csrfToken_)) {
    parentsPage(r, 403, "", "页面已过期，请刷新后再保存", *id);
    return;
  }
  auto parsed = parseFamilyForm(form);
  if (!parsed.settings) {
    centre_->redirectWithResult(r.msg, kParentsPage, {"", parsed.error, "", *id});
    return;
  }
  {
    // Passcode and settings are saved together or not at all: the early return below leaves
    // without commit().
    db::Transaction tx(store_.database());
    // Two families cannot share a passcode, because verify() finds the family by the passcode's
    // hash alone.
    if (parsed.newPasscode && !store_.setPasscode(*id, passcodeHash(*parsed.newPasscode), false)) {
      centre_->redirectWithResult(r.msg, kParentsPage, {"", "这个口令已被其他家庭使用，请换一个", "", *id});
      return;
    }
    store_.updateFamilySettings(*id, *parsed.settings);
    tx.commit();
  }
  std::string location = std::string(kParentsPage) + "?saved=" + std::to_string(*id);
  // A 303 makes the browser fetch the page with GET, and the id in the query brings up the "saved"
  // notice in route().
  soup_server_message_set_redirect(r.msg, 303, location.c_str());
}

void FamilyService::parentsSnapshot(Request& r, const std::string& rawId) {
  auto id = parseRecordId(rawId);
  std::optional<Snapshot> s;
  if (id) s = store_.snapshotById(*id);
  if (!s) {
    sendError(r, 404, "NOT_FOUND", "没有这张抓拍");
    return;
  }
  // The last argument marks the picture as private, so neither the browser nor a proxy is to store
  // it.
  serveFile(r, paths_.uploads, s->storedName, false);
}

// ---------------------------------------------------------------- pairing

namespace {

std::map<std::string, std::string> formFields(SoupServerMessage* msg, const std::string& body) {
  std::map<std::string, std::string> form;
  const char* type = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Content-Type");
  // A missing or different content type gives an empty map. The callers then find no token in it
  // and refuse the request.
  if (!type || g_ascii_strncasecmp(type, "application/x-www-form-urlencoded", 33) != 0) return form;
  GUniquePtr<GHashTable> table(soup_form_decode(body.c_str()));
  GHashTableIter it;
  gpointer k, v;
  g_hash_table_iter_init(&it, table.get());
  while (g_hash_table_iter_next(&it, &k, &v)) form[static_cast<const char*>(k)] = static_cast<const char*>(v);
  return form;
}

bool overTls(SoupServerMessage* msg) {
  const char* scheme = g_uri_get_scheme(soup_server_message_get_uri(msg));
  return scheme && g_ascii_strcasecmp(scheme, "https") == 0;
}

} // namespace

// Returns a reference into either the service or the request, so it is valid no longer than `r`. A
// paired device gets media addresses on the origin it paired with.
const std::string& FamilyService::mediaBaseFor(const Request& r) const {
  return r.deviceOrigin.empty() ? mediaBase_ : r.deviceOrigin;
}

std::string FamilyService::requestFingerprint(Request& r) const {
  // Empty over plain http, where the client has seen no certificate that a fingerprint could
  // confirm.
  return overTls(r.msg) && tls_ ? tls_->fingerprint : std::string();
}

void FamilyService::pairStart(Request& r) {
  auto body = jsonBody(r);
  if (!body) return;
  auto answer = desk_->start(*body, requestFingerprint(r), nowMs());
  sendJson(r, answer.status, answer.body);
}

void FamilyService::pairFinish(Request& r) {
  auto body = jsonBody(r);
  if (!body) return;
  PairingEndpoint endpoint;
  // Stands in when the connection reports no internet address of its own.
  std::string localIp = "127.0.0.1";
  int localPort = 0;
  // This is the service's end of the connection, so it is an address the device has just reached.
  if (GSocketAddress* local = soup_server_message_get_local_address(r.msg); local && G_IS_INET_SOCKET_ADDRESS(local)) {
    auto* inet = G_INET_SOCKET_ADDRESS(local);
    GCharPtr ip(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
    localIp = ip.get();
    localPort = g_inet_socket_address_get_port(inet);
  }
  // The Host header is written by the client, so pairingOrigin() is also given the addresses and
  // names that belong to the service.
  std::vector<std::string> ownHosts;
  for (const auto& l : listeners_) ownHosts.push_back(l.ip);
  if (const char* host = g_get_host_name()) {
    std::string name = host;
    // Host names do not depend on letter case, so the own name is brought to lower case before it
    // is handed on.
    for (char& c : name) c = g_ascii_tolower(c);
    ownHosts.push_back(name);
    // The same machine is usually reached under this name through multicast DNS on a home network.
    ownHosts.push_back(name + ".local");
  }
  const bool tls = overTls(r.msg);
  endpoint.origin = pairingOrigin(tls ? "https" : "http", r.header("Host"), localIp, localPort, ownHosts);
  endpoint.fingerprint = requestFingerprint(r);
  endpoint.certificatePem = tls && tls_ ? tls_->pem : std::string();
  endpoint.serviceName = std::string("暖豆家庭服务 · ") + g_get_host_name();
  auto answer = desk_->finish(*body, endpoint, nowMs());
  sendJson(r, answer.status, answer.body);
}

void FamilyService::devicesPage(Request& r, unsigned status, const std::string& notice, const std::string& error,
                                const std::optional<PairingDesk::LiveCode>& fresh) {
  DevicesPageData d;
  // Plain http is served on loopback, which other devices cannot reach, so just the https origins
  // are listed. Without one the fingerprint is left out too.
  for (const auto& l : listeners_)
    if (l.https) d.addresses.push_back(l.origin());
  if (tls_ && !d.addresses.empty()) d.fingerprint = tls_->fingerprint;
  // A code made in this same request is passed in as `fresh`; otherwise the desk is asked for one
  // that is still alive.
  auto code = fresh ? fresh : desk_->liveCode(nowMs());
  if (code) {
    d.code = code->code;
    d.codeExpiresAt = code->expiresAt;
    d.codeTriesLeft = code->triesLeft;
  }
  d.devices = devices_.pairedDevices();
  d.csrf = csrfToken_;
  std::string html = renderParentsLayout("连接新设备", "devices", notice, error, renderDevicesBody(d));
  soup_message_headers_replace(r.out, "Cache-Control", "no-store");
  soup_message_headers_replace(r.out, "Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                               "frame-ancestors 'none'; base-uri 'none'");
  soup_message_headers_replace(r.out, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(r.out, "Referrer-Policy", "no-referrer");
  soup_server_message_set_status(r.msg, status, nullptr);
  soup_server_message_set_response(r.msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, html.data(), html.size());
}

void FamilyService::devicesPost(Request& r, const std::string& rest) {
  auto form = formFields(r.msg, r.body());
  // operator[] adds an empty value when the field is missing, so a form without a token fails here
  // like one with a wrong token.
  if (!constantTimeEquals(form["csrf"], csrfToken_)) {
    devicesPage(r, 403, "", "页面已过期，请刷新后再试", std::nullopt);
    return;
  }
  if (rest == "code") {
    auto code = desk_->makeCode(nowMs());
    // The page is sent directly with the new code, and not through a redirect.
    devicesPage(r, 200, "新的配对码已生成，旧的配对码不能再用了", "", code);
    return;
  }
  static const std::string kUnpair = "/unpair";
  // The strict comparison of sizes leaves at least one character for the id. "abc/unpair" has 10
  // characters, 7 of them the ending, so the id is "abc".
  if (rest.size() > kUnpair.size() && rest.compare(rest.size() - kUnpair.size(), kUnpair.size(), kUnpair) == 0) {
    std::string id = rest.substr(0, rest.size() - kUnpair.size());
    // The form of the id is checked first, so no arbitrary text from the path reaches the store or
    // the log line. An id that revoke() does not accept is answered like an unknown device.
    if (isDeviceId(id) && devices_.revoke(id, nowMs())) {
      std::fprintf(stderr, "family-service: device %s unpaired\n", id.c_str());
      devicesPage(r, 200, "已解除配对，这台设备需要重新配对才能使用", "", std::nullopt);
    } else {
      devicesPage(r, 404, "", "没有这台设备", std::nullopt);
    }
    return;
  }
  devicesPage(r, 404, "", "没有这个操作", std::nullopt);
}

void FamilyService::createFamily(Request& r) {
  auto form = formFields(r.msg, r.body());
  if (!constantTimeEquals(form["csrf"], csrfToken_)) {
    parentsPage(r, 403, "", "页面已过期，请刷新后再试", std::nullopt);
    return;
  }
  // The hash function is passed in as a callback, so the family code can store a passcode without
  // being given its key.
  auto made = createFamilyFromForm(store_, form, [this](const std::string& p) { return passcodeHash(p); });
  // No id means that nothing usable was created; the page is shown again with the reason and
  // status 400.
  if (!made.familyId) {
    parentsPage(r, 400, "", made.error, std::nullopt);
    return;
  }
  auto family = store_.familyById(*made.familyId);
  // The plain passcode is at hand in `made`, so the page is rendered right here. A redirect would
  // lose it or have to carry it along in the address.
  std::string html = renderParentsLayout("创建家庭", "families", "家庭已创建", "", renderPasscodeBody(*family, made.passcode));
  soup_message_headers_replace(r.out, "Cache-Control", "no-store");
  soup_message_headers_replace(r.out, "Content-Security-Policy",
                               "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                               "frame-ancestors 'none'; base-uri 'none'");
  soup_message_headers_replace(r.out, "Referrer-Policy", "no-referrer");
  soup_server_message_set_status(r.msg, 200, nullptr);
  soup_server_message_set_response(r.msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, html.data(), html.size());
}

} // namespace fs
