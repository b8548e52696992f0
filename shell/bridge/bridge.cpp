#include "bridge/bridge.h"

#include "app/context.h"
#include "app/glib_ptr.h"
#include "assets/schemes.h"
#include "bridge/body_reader.h"
#include "bridge/call_checks.h"
#include "bridge/call_decoding.h"
#include "bridge/call_parts.h"
#include "bridge/command.h"
#include "bridge/core_commands.h"
#include "bridge/reply_stream.h"

#include <algorithm>
#include <gio/gio.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell::scripts {
extern const std::string_view bridge_inject_js;
}

namespace shell::bridge {

namespace {

constexpr const char* handler_name = "pavoliBridge";
constexpr const char* key_header = "Pavoli-Invoke-Key";
constexpr const char* ok_header = "Pavoli-Callback";
constexpr const char* err_header = "Pavoli-Error";
constexpr const char* part_header = "Pavoli-Part";
constexpr const char* view_data_key = "pavoli-bridge-view";

template <typename T> void delete_as(gpointer p) { std::unique_ptr<T>{static_cast<T*>(p)}; }

// Runs the body of a GLib callback: an exception must not unwind through the
// main loop (it would end the process), so it ends here with a warning.
template <typename F> void guarded(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    g_warning("bridge: %s: %s", where, e.what());
  } catch (...) {
    g_warning("bridge: %s failed", where);
  }
}

// The bodies of a view's calls still being read, each read with its own
// cancellable; cancelled when the view's document goes away. Main thread only.
struct BodyReads {
  std::vector<GRef<GCancellable>> running;

  GRef<GCancellable> start() {
    running.push_back(adopt_gref(g_cancellable_new()));
    return running.back();
  }
  void finished(GCancellable* cancellable) {
    std::erase_if(running, [&](const GRef<GCancellable>& c) { return c.get() == cancellable; });
  }
  void cancel_all() {
    for (const GRef<GCancellable>& c : std::exchange(running, {})) g_cancellable_cancel(c.get());
  }
};

// The calls of a view being received in parts, and whether a sweep is due
// to drop the ones whose next part does not come. Main thread only.
struct ViewParts {
  PartedCalls calls;
  bool sweeping = false;
};

// What the bridge knows about one attached web view.
struct ViewState {
  std::string label;
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  std::shared_ptr<BodyReads> reads = std::make_shared<BodyReads>();
  std::shared_ptr<ViewParts> parts = std::make_shared<ViewParts>();
};

struct BridgeState {
  const ShellContext* context = nullptr;
  std::string key;
  std::string page_origin;
  WebKitUserContentManager* content = nullptr;  // the main view's; script messages come through it
  WebKitWebView* content_view = nullptr;         // the view using `content` (cleared when it goes away)
};

BridgeState& state() {
  static BridgeState* s = new BridgeState;  // lives for the process
  return *s;
}

ViewState* view_state(WebKitWebView* view) {
  return view ? static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), view_data_key)) : nullptr;
}

// ---- Where an answer goes ------------------------------------------------

struct ScriptReply {
  WebKitScriptMessageReply* reply = nullptr;
  explicit ScriptReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ScriptReply(ScriptReply&& o) noexcept : reply(std::exchange(o.reply, nullptr)) {}
  ScriptReply& operator=(ScriptReply&& o) noexcept {
    std::swap(reply, o.reply);
    return *this;
  }
  ScriptReply(const ScriptReply&) = delete;
  ~ScriptReply() {
    if (reply) webkit_script_message_reply_unref(reply);
  }
};

struct Destination {
  GRef<WebKitURISchemeRequest> request;  // bridge scheme
  std::optional<ScriptReply> reply;      // script messages
  GRef<JSCContext> js;                   // the context the reply's values are made in
  std::uint32_t ok = 0;
  std::uint32_t err = 0;
};

GBytes* bytes_from(std::string data) {
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), delete_as<std::string>, owned);
}

const char* content_type_of(Reply::Kind kind) {
  switch (kind) {
  case Reply::Kind::json:
    return "application/json";
  case Reply::Kind::text:
    return "text/plain";
  case Reply::Kind::bytes:
    break;
  }
  return "application/octet-stream";
}

void add_cors_headers(SoupMessageHeaders* headers) {
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", state().page_origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", ok_header);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
}

void answer_scheme(WebKitURISchemeRequest* request, std::uint32_t callback, Reply reply) {
  const char* type = content_type_of(reply.kind);
  std::string body = reply.kind == Reply::Kind::json ? json_text(reply.json) : std::move(reply.data);
  const gint64 length = static_cast<gint64>(body.size());
  GUniquePtr<GBytes> bytes(bytes_from(std::move(body)));
  GRef<GInputStream> stream = adopt_gref(reply_stream_new(bytes.get()));
  GRef<WebKitURISchemeResponse> response = adopt_gref(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  add_cors_headers(headers);
  soup_message_headers_append(headers, ok_header, std::to_string(callback).c_str());
  soup_message_headers_replace(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void answer_script(WebKitScriptMessageReply* reply, JSCContext* js, std::uint32_t callback, Reply r) {
  GRef<JSCValue> object = adopt_gref(jsc_value_new_object(js, nullptr, nullptr));
  GRef<JSCValue> id = adopt_gref(jsc_value_new_number(js, callback));
  jsc_value_object_set_property(object.get(), "callback", id.get());
  GRef<JSCValue> body;
  const char* type = "json";
  if (r.kind == Reply::Kind::json) {
    body = adopt_gref(jsc_value_new_string(js, json_text(r.json).c_str()));
  } else if (r.kind == Reply::Kind::text) {
    type = "text";
    body = adopt_gref(jsc_value_new_string_from_bytes(js, GUniquePtr<GBytes>(g_bytes_new(r.data.data(), r.data.size())).get()));
  } else {
    // Raw bytes travel as Base64 text: strings are what every engine version
    // carries through a script-message reply.
    type = "base64";
    GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(r.data.data()), r.data.size()));
    body = adopt_gref(jsc_value_new_string(js, encoded.get()));
  }
  GRef<JSCValue> type_value = adopt_gref(jsc_value_new_string(js, type));
  jsc_value_object_set_property(object.get(), "type", type_value.get());
  jsc_value_object_set_property(object.get(), "body", body.get());
  webkit_script_message_reply_return_value(reply, object.get());
}

// Main thread. Every call ends here exactly once.
void answer(Destination& to, bool success, Reply reply) {
  const std::uint32_t callback = success ? to.ok : to.err;
  if (to.request) answer_scheme(to.request.get(), callback, std::move(reply));
  else if (to.reply && to.js) answer_script(to.reply->reply, to.js.get(), callback, std::move(reply));
  else if (to.reply) webkit_script_message_reply_return_error_message(to.reply->reply, "the bridge lost its reply");
}

void refuse(Destination& to, std::string text) { answer(to, false, Reply::of_text(std::move(text))); }

// ---- Host-to-page channels -------------------------------------------------

// A weak reference to a view that any thread may hold; only the main thread
// turns it into a strong one.
class WeakView {
public:
  explicit WeakView(WebKitWebView* view) { g_weak_ref_init(&ref_, view); }
  WeakView(const WeakView&) = delete;
  ~WeakView() { g_weak_ref_clear(&ref_); }
  GRef<WebKitWebView> get() { return adopt_gref(static_cast<WebKitWebView*>(g_weak_ref_get(&ref_))); }

private:
  GWeakRef ref_;
};

struct Delivery {
  std::shared_ptr<WeakView> view;
  std::uint32_t id;
  std::string json;
};

gboolean deliver_on_main(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  if (GRef<WebKitWebView> view = d->view->get()) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "key", "s", state().key.c_str());
    g_variant_dict_insert(&dict, "id", "u", d->id);
    g_variant_dict_insert(&dict, "message", "s", d->json.c_str());
    webkit_web_view_call_async_javascript_function(view.get(), "window.__SHELL_BRIDGE__.__deliver(key, id, message)",
                                                   -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

class PageChannel final : public Channel {
public:
  PageChannel(std::shared_ptr<WeakView> view, std::uint32_t id) : view_(std::move(view)), id_(id) {}

  void send(nlohmann::json message) override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    post({{"index", index_++}, {"message", std::move(message)}});
  }
  void end() override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    post({{"index", index_}, {"end", true}});
  }

private:
  // In order: the main loop runs these in the order they were added.
  void post(const nlohmann::json& envelope) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_on_main,
                               new Delivery{view_, id_, json_text(envelope)}, delete_as<Delivery>);
  }

  std::shared_ptr<WeakView> view_;
  std::uint32_t id_;
  std::mutex mutex_;
  std::uint64_t index_ = 0;
  bool ended_ = false;
};

// ---- Running a call ----------------------------------------------------------

struct PendingCall {
  const Command* command = nullptr;
  Invocation invocation;
  std::string body;  // JSON text to parse, unless the body was raw bytes
  Destination to;
  std::optional<Part> part;          // one part of a call sent in parts,
  std::shared_ptr<ViewParts> parts;  // kept with the page's other parts
  bool success = false;
  Reply reply;
};

void execute(PendingCall& call) {
  try {
    Invocation& inv = call.invocation;
    if (inv.raw_body) {
      inv.raw = std::move(call.body);
    } else {
      inv.args = decode_arguments(call.body);
    }
    call.reply = call.command->run(inv);
    call.success = true;
  } catch (const nlohmann::json::exception& e) {
    call.reply = Reply::of_text(std::string("invalid arguments: ") + e.what());
  } catch (const std::exception& e) {
    call.reply = Reply::of_text(e.what());
  } catch (...) {
    call.reply = Reply::of_text("the command failed");
  }
}

void run_on_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  execute(*static_cast<PendingCall*>(data));
  g_task_return_boolean(task, TRUE);
}

void on_worker_done(GObject*, GAsyncResult* result, gpointer) {
  guarded("answering a call", [&] {
    auto* call = static_cast<PendingCall*>(g_task_get_task_data(G_TASK(result)));
    // The engine's objects are released here, on the main thread, not wherever
    // the task happens to be finalized.
    Destination to = std::move(call->to);
    answer(to, call->success, std::move(call->reply));
  });
}

struct Incoming {
  std::optional<std::string> key;
  std::string origin;  // as the engine reports the caller
  std::string url;     // the caller's page
  std::string command;
  std::string body;  // script messages only: a scheme call's body is read once the call is admitted
  bool raw = false;
};

// Checks a call (everything but its body is known by then) and prepares it.
// Nothing when the call was refused; it has then been answered.
std::unique_ptr<PendingCall> admit(WebKitWebView* view, const Incoming& in, Destination& to) {
  BridgeState& s = state();
  ViewState* vs = view_state(view);
  if (!vs || !s.context) {
    refuse(to, "the bridge is not attached to this view");
    return nullptr;
  }
  const Command* command = find_command(in.command);
  const CallFacts facts{in.key ? std::optional<std::string_view>(*in.key) : std::nullopt,
                        in.origin,
                        in.url,
                        in.command,
                        vs->label,
                        webkit_web_view_is_controlled_by_automation(view) != FALSE};
  if (auto refusal = refuse_call(facts, {s.key, s.page_origin}, command, s.context->permissions)) {
    refuse(to, std::move(*refusal));
    return nullptr;
  }

  auto call = std::make_unique<PendingCall>();
  call->command = command;
  call->to = std::move(to);
  Invocation& inv = call->invocation;
  inv.command = in.command;
  inv.raw_body = in.raw;
  inv.resources = vs->resources;
  inv.window_label = vs->label;
  inv.page_origin = s.page_origin;
  inv.scope = resolve_scope(s.context->permissions, in.command, Caller{vs->label, vs->label, true, in.url});
  inv.open_channel = [weak = std::make_shared<WeakView>(view)](std::uint32_t id) -> std::shared_ptr<Channel> {
    return std::make_shared<PageChannel>(weak, id);
  };
  return call;
}

// Runs an admitted call whose body is in `call->body`, and answers it.
void run(std::unique_ptr<PendingCall> call) {
  if (call->command->run_on == RunOn::main) {
    execute(*call);
    answer(call->to, call->success, std::move(call->reply));
    return;
  }
  GRef<GTask> task = adopt_gref(g_task_new(nullptr, nullptr, on_worker_done, nullptr));
  g_task_set_priority(task.get(), call->command->priority);
  g_task_set_task_data(task.get(), call.release(), delete_as<PendingCall>);
  g_task_run_in_thread(task.get(), run_on_worker);
}

void dispatch(WebKitWebView* view, Incoming in, Destination to) {
  if (auto call = admit(view, in, to)) {
    call->body = std::move(in.body);
    run(std::move(call));
  }
}

// ---- Bridge scheme ----------------------------------------------------------

std::uint64_t parted_call_id(const Destination& to) { return (std::uint64_t{to.ok} << 32) | to.err; }

// Drops a view's calls whose next part has not come in time, for as long as
// any call is waiting for parts.
gboolean sweep_parts(gpointer data) {
  std::shared_ptr<ViewParts> parts = static_cast<std::weak_ptr<ViewParts>*>(data)->lock();
  if (!parts) return G_SOURCE_REMOVE;
  parts->calls.drop_stale(g_get_monotonic_time());
  if (parts->calls.size() > 0) return G_SOURCE_CONTINUE;
  parts->sweeping = false;
  return G_SOURCE_REMOVE;
}

void keep_sweeping(const std::shared_ptr<ViewParts>& parts) {
  if (parts->sweeping || parts->calls.size() == 0) return;
  const auto idle_s = parts->calls.limits().idle_us / 1'000'000;
  const guint every = static_cast<guint>(std::clamp<std::int64_t>(idle_s / 4, 1, 60));
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT_IDLE, every, sweep_parts, new std::weak_ptr<ViewParts>(parts),
                             delete_as<std::weak_ptr<ViewParts>>);
  parts->sweeping = true;
}

// Keeps one part of a call sent in parts; the last one runs the whole call,
// with the last part's request as its destination.
void take_part(std::unique_ptr<PendingCall> call, std::string body) {
  // The call no longer names its view's parts once it leaves here: it may end
  // on a worker thread.
  std::shared_ptr<ViewParts> parts = std::move(call->parts);
  PartedCalls::Result result =
      parts->calls.add(parted_call_id(call->to), *call->part, std::move(body), g_get_monotonic_time());
  switch (result.outcome) {
  case PartedCalls::Outcome::stored:
    keep_sweeping(parts);
    answer(call->to, true, Reply::of_json(nullptr));
    break;
  case PartedCalls::Outcome::complete:
    call->body = std::move(result.text);
    run(std::move(call));
    break;
  case PartedCalls::Outcome::refused:
    refuse(call->to, std::move(result.text));
    break;
  }
}

// A bridge-scheme call's body has been read, or its read failed: the call
// runs (or its part is kept), or is refused. A failed part drops its call's
// earlier parts: the call cannot be completed.
void on_body_read(std::unique_ptr<PendingCall> call, std::string body, const GError* error) {
  if (error && call->part) call->parts->calls.drop(parted_call_id(call->to));
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    refuse(call->to, "the page went away before its call was read");
  } else if (error) {
    refuse(call->to, std::string("the call's body could not be read: ") + error->message);
  } else if (call->part) {
    take_part(std::move(call), std::move(body));
  } else {
    call->body = std::move(body);
    run(std::move(call));
  }
}

void take_scheme_request(WebKitURISchemeRequest* request) {
  // The engine sends no preflight for the bridge scheme (its calls are
  // checked here instead), so anything but a POST is refused below.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto header = [&](const char* name) -> const char* {
    return headers ? soup_message_headers_get_one(headers, name) : nullptr;
  };
  Destination to;
  to.request = retain_gref(request);
  to.ok = parse_callback_id(header(ok_header)).value_or(0);
  to.err = parse_callback_id(header(err_header)).value_or(0);
  if (!method || g_ascii_strcasecmp(method, "POST") != 0) {
    refuse(to, "bridge calls are POST requests");
    return;
  }

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Incoming in;
  if (const char* key = header(key_header)) in.key = key;
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  in.url = view_uri ? view_uri : "";
  // The engine's Origin header names the document that made the request.
  const char* origin = header("Origin");
  in.origin = origin ? std::string(origin) : origin_of(in.url);
  const char* path = webkit_uri_scheme_request_get_path(request);
  GCharPtr command(g_uri_unescape_string(path && *path == '/' ? path + 1 : (path ? path : ""), nullptr));
  in.command = command ? command.get() : "";
  const char* type = header("Content-Type");
  in.raw = type && g_str_has_prefix(type, "application/octet-stream");
  // The call is checked before its body is read: a refused call's body is
  // never read.
  const char* part_text = header(part_header);
  const std::optional<Part> part = part_text ? parse_part(part_text) : std::nullopt;
  std::unique_ptr<PendingCall> call = admit(view, in, to);
  if (!call) return;
  if (part_text && !part) {
    refuse(call->to, "malformed Pavoli-Part header");
    return;
  }
  call->part = part;
  if (part) call->parts = view_state(view)->parts;
  GRef<GInputStream> body = adopt_gref(webkit_uri_scheme_request_get_http_body(request));
  if (!body) {
    on_body_read(std::move(call), {}, nullptr);
    return;
  }
  // A small body is read at once; a large one a chunk per main-loop
  // iteration. When the page goes away meanwhile (a navigation, the view
  // closing), the read is cancelled and the request, still held by the call,
  // is answered with a refusal.
  std::shared_ptr<BodyReads> reads = view_state(view)->reads;
  GRef<GCancellable> cancellable = reads->start();
  read_body(body.get(), cancellable.get(),
            [call = std::shared_ptr<PendingCall>(std::move(call)), reads, cancellable](std::string data,
                                                                                      const GError* error) {
              guarded("taking a call's body", [&] {
                reads->finished(cancellable.get());
                on_body_read(std::make_unique<PendingCall>(std::move(*call)), std::move(data), error);
              });
            });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  guarded("taking a call", [&] { take_scheme_request(request); });
}

// ---- Script messages (the fallback channel) -------------------------------

void take_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  BridgeState& s = state();
  WebKitWebView* view = s.content_view;
  Destination to;
  to.reply.emplace(reply);
  to.js = retain_gref(jsc_value_get_context(value));

  ScriptMessage message;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    message = decode_script_message(text.get());
  }
  to.ok = message.ok;
  to.err = message.err;
  if (!message.well_formed) {
    refuse(to, "malformed bridge message");
    return;
  }
  Incoming in;
  in.key = std::move(message.key);
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  in.url = view_uri ? view_uri : "";
  in.origin = origin_of(in.url);
  in.command = std::move(message.command);
  in.raw = message.raw;
  in.body = std::move(message.body);
  dispatch(view, std::move(in), std::move(to));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  guarded("taking a script message", [&] { take_script_message(value, reply); });
  return TRUE;
}

// A new document cannot name the old one's handles: they are released when
// the next page is committed (a reload, a navigation), and the new page starts
// with a table of its own. Calls of the old page whose bodies are still being
// read are refused. Calls of the old page still running find their
// table closed, and whatever they would have stored is released at once.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  ViewState* vs = view_state(view);
  if (!vs) return;
  vs->reads->cancel_all();
  vs->parts->calls.clear();
  auto old = std::exchange(vs->resources, std::make_shared<ResourceTable>());
  old->clear();
}

void on_view_destroyed(GtkWidget* widget, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (ViewState* vs = view_state(view)) {
    vs->reads->cancel_all();
    vs->parts->calls.clear();
    vs->resources->clear();
  }
  if (state().content_view == view) state().content_view = nullptr;
}

} // namespace

void install(WebKitWebContext* web_context, WebKitUserContentManager* content_manager, const ShellContext& context) {
  // A call's body can be any size the page sends (100 MiB and more), read and
  // parsed on worker threads. glibc raises its mmap threshold to the size of
  // each large block freed, so later large blocks land in the thread arenas and
  // stay with the process after the call. A fixed threshold returns every
  // block of 1 MiB or more to the system when it is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  BridgeState& s = state();
  s.context = &context;
  s.key = new_invoke_key();
  s.page_origin = context.development ? schemes::development_url : schemes::page_origin;
  s.content = content_manager;
  register_core_commands(context);

  webkit_web_context_register_uri_scheme(web_context, schemes::bridge, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, schemes::bridge);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, schemes::bridge);

  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, handler_name, nullptr);
  g_signal_connect(content_manager, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                   G_CALLBACK(on_script_message), nullptr);

  // Only the shell's own pages get the script (and with it the key).
  const std::string own_pages = s.page_origin + "/*";
  const char* const allow_list[] = {own_pages.c_str(), nullptr};
  const std::string script = script_with_key(scripts::bridge_inject_js, s.key);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_manager, user_script);
  webkit_user_script_unref(user_script);
}

void attach_view(WebKitWebView* view, const std::string& window_label) {
  auto vs = std::make_unique<ViewState>();
  vs->label = window_label;
  g_object_set_data_full(G_OBJECT(view), view_data_key, vs.release(), delete_as<ViewState>);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  if (webkit_web_view_get_user_content_manager(view) == state().content) state().content_view = view;
}

std::size_t resource_count(WebKitWebView* view) {
  ViewState* vs = view_state(view);
  return vs ? vs->resources->size() : 0;
}

} // namespace shell::bridge
