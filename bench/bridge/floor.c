// What the engine itself costs, with none of our code: a bare WebKitGTK web
// view whose handlers answer at once on the main thread. It measures
//   - a POST on a custom scheme with a JSON body and custom headers, answered
//     with a few bytes of JSON (the bridge's transport, cross-origin as ours);
//   - a reply-capable script message answered with a string (the fallback);
//   - a same-origin GET of a few bytes on the page's own custom scheme;
//   - a 64 MiB body through the custom scheme in 1 MiB answers read in
//     3840-byte pieces, one request at a time.
// Build and run with bench/bridge/floor.sh; prints one JSON line.
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

// The page runs the whole benchmark. perCall makes 200 unmeasured calls first, then times 50
// blocks of 20, so a coarse timer step is spread over 20 calls and one slow block cannot move the
// median. Post, message and asset come out in milliseconds per call, stream in MiB per second: 64
// MiB in 500 ms gives 128. The four kinds take turns within each of the 7 rounds, so a slow spell
// does not fall on one kind alone. The result and any failure both leave through the "done"
// handler, which ends the program.
static const char *page =
    "<!doctype html><meta charset=utf-8><script>\n"
    "const ROUNDS = 7, BLOCK = 20, BLOCKS = 50\n"
    "const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1]\n"
    "async function perCall(fn) {\n"
    "  for (let i = 0; i < 200; i++) await fn()\n"
    "  const blocks = []\n"
    "  for (let k = 0; k < BLOCKS; k++) {\n"
    "    const t = performance.now()\n"
    "    for (let i = 0; i < BLOCK; i++) await fn()\n"
    "    blocks.push((performance.now() - t) / BLOCK)\n"
    "  }\n"
    "  return median(blocks)\n"
    "}\n"
    "const headers = { 'Content-Type': 'application/json', 'Pavoli-Invoke-Key': 'k', 'Pavoli-Callback': '1', 'Pavoli-Error': '2' }\n"
    "const post = () => fetch('floor-ipc://localhost/app.version', { method: 'POST', body: '{}', headers }).then((r) => r.json())\n"
    "const message = () => window.webkit.messageHandlers.floor.postMessage('{}')\n"
    "const asset = () => fetch('/tiny', { cache: 'no-store' }).then((r) => r.arrayBuffer())\n"
    "async function stream() {\n"
    "  const t = performance.now()\n"
    "  let bytes = 0\n"
    "  for (let i = 0; i < 64; i++) bytes += (await (await fetch('floor-ipc://localhost/mib')).arrayBuffer()).byteLength\n"
    "  return bytes / 1048576 / ((performance.now() - t) / 1000)\n"
    "}\n"
    "async function run() {\n"
    "  const r = { post: [], message: [], asset: [], stream: [] }\n"
    "  for (let k = 0; k < ROUNDS; k++) {\n"
    "    r.post.push(await perCall(post)); r.message.push(await perCall(message)); r.asset.push(await perCall(asset))\n"
    "    r.stream.push(await stream())\n"
    "  }\n"
    "  const out = {}\n"
    "  for (const [k, v] of Object.entries(r)) out[k] = Number(median(v).toFixed(3))\n"
    "  window.webkit.messageHandlers.done.postMessage(JSON.stringify(out))\n"
    "}\n"
    "run().catch((e) => window.webkit.messageHandlers.done.postMessage('error: ' + e))\n"
    "</script>";

// A stream over `size` bytes whose reads complete at once, at most 3840 bytes
// each (as the shell's bridge answers), going through the main loop every 32.
typedef struct {
  // Must stay the first member: GObject casts between PieceStream and GInputStream pointers rely
  // on it.
  GInputStream parent;
  // GObject zero-fills the instance, so position starts at 0; size must be set by the creator
  // before the first read, else the stream is at its end at once.
  gsize size, position;
} PieceStream;
typedef struct {
  GInputStreamClass parent;
} PieceStreamClass;
// Generates piece_stream_get_type and expects piece_stream_class_init and piece_stream_init under
// exactly these names.
G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

static char filler[3840];
// How many read callbacks are on the stack right now, over all streams. A plain counter is enough
// because the reads run on the main thread.
static int nested;

// Copies the smallest of the caller's count, 3840 and what is left, and returns 0 at the end,
// which GIO takes as end of stream. With large enough buffers 1048576 bytes take 273 full pieces
// and a last one of 256. It cannot fail, so the error argument stays untouched.
static gssize piece_read(GInputStream *stream, void *buffer, gsize count, GCancellable *c, GError **e) {
  PieceStream *self = (PieceStream *)stream;
  gsize n = MIN(MIN(count, sizeof filler), self->size - self->position);
  memcpy(buffer, filler, n);
  self->position += n;
  return (gssize)n;
}

// Reads at once, then delivers the result in one of two ways. A callback that asks for the next
// piece re-enters this function, so the depth is limited: calls made at depth 0 to 31 finish in
// place, the next one goes through the main loop, where the stack has unwound and counting starts
// again from 0.
static void piece_read_async(GInputStream *stream, void *buffer, gsize count, int priority, GCancellable *c,
                             GAsyncReadyCallback callback, gpointer data) {
  gssize n = piece_read(stream, buffer, count, c, NULL);
  if (nested >= 32) {
    // This task owns the callback. Returning a value in the same main loop turn that created the
    // task makes GTask call back from a later turn, not from here.
    GTask *task = g_task_new(stream, c, callback, data);
    g_task_return_int(task, n);
    g_object_unref(task);
    return;
  }
  // Without a callback the task only carries the byte count to piece_read_finish; given one, it
  // would call back a second time, after the direct call below.
  GTask *task = g_task_new(stream, c, NULL, NULL);
  g_task_return_int(task, n);
  nested++;
  callback(G_OBJECT(stream), G_ASYNC_RESULT(task), data);
  nested--;
  g_object_unref(task);
}

// Serves both paths of piece_read_async, since each hands over a GTask holding the count. GTask
// reports a cancelled read here as -1 with the error set.
static gssize piece_read_finish(GInputStream *stream, GAsyncResult *result, GError **error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// Nothing to release: the bytes come from the static filler.
static gboolean piece_close(GInputStream *s, GCancellable *c, GError **e) { return TRUE; }

static void piece_stream_class_init(PieceStreamClass *klass) {
  GInputStreamClass *c = G_INPUT_STREAM_CLASS(klass);
  c->read_fn = piece_read;
  // Without this override GInputStream would run read_fn on a worker thread for each asynchronous
  // read, and the thread switch would be measured too.
  c->read_async = piece_read_async;
  c->read_finish = piece_read_finish;
  c->close_fn = piece_close;
}

static void piece_stream_init(PieceStream *self) {}

// Takes over the caller's reference to body: the response holds its own, and the one passed in is
// dropped at the end, so callers must not use body afterwards. The size must match what the stream
// yields. The headers pass to the response and are not freed here.
static void finish(WebKitURISchemeRequest *request, GInputStream *body, gint64 size, const char *type,
                   gboolean cross_origin) {
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(body, size);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (cross_origin) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "floor://localhost");
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                                "Content-Type, Pavoli-Invoke-Key, Pavoli-Callback, Pavoli-Error");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

// Any path but /tiny gets the benchmark page, including the "/" loaded by main. Both bodies are
// static strings, hence no free function for the memory streams.
static void on_page_scheme(WebKitURISchemeRequest *request, gpointer data) {
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (g_strcmp0(path, "/tiny") == 0) {
    finish(request, g_memory_input_stream_new_from_data("{\"v\":1}", 7, NULL), 7, "application/json", FALSE);
    return;
  }
  finish(request, g_memory_input_stream_new_from_data(page, -1, NULL), (gint64)strlen(page), "text/html", FALSE);
}

// Does not look at the method, so a preflight would get the same body and headers as the POST
// itself.
static void on_ipc_scheme(WebKitURISchemeRequest *request, gpointer data) {
  if (g_strcmp0(webkit_uri_scheme_request_get_path(request), "/mib") == 0) {
    PieceStream *body = g_object_new(piece_stream_get_type(), NULL);
    body->size = 1048576;
    finish(request, G_INPUT_STREAM(body), 1048576, "application/octet-stream", TRUE);
    return;
  }
  // The inner quotes make this a valid JSON string, as post() parses it; they count towards the 8
  // bytes.
  finish(request, g_memory_input_stream_new_from_data("\"0.1.31\"", 8, NULL), 8, "application/json", TRUE);
}

// Answers before returning, so the reply object need not be kept alive with a reference. TRUE
// marks the message as handled.
static gboolean on_message(WebKitUserContentManager *m, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer data) {
  JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "\"0.1.31\"");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Stays 1 until a result arrives, so only a completed run exits with 0.
static int status = 1;

static void on_done(WebKitUserContentManager *m, WebKitJavascriptResult *result, gpointer data) {
  char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  printf("%s\n", text);
  // A result is a JSON object and begins with a brace, so the prefix can only come from the page's
  // catch handler.
  status = g_str_has_prefix(text, "error") ? 1 : 0;
  g_free(text);
  gtk_main_quit();
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_get_default();
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, "floor", on_page_scheme, NULL, NULL);
  webkit_web_context_register_uri_scheme(context, "floor-ipc", on_ipc_scheme, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor-ipc");
  // Lets pages of another scheme fetch from this one under the CORS rules; the answers'
  // Access-Control headers then decide.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor-ipc");
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "done");
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 720);
  GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL);
  // As in the shell.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Loaded last: the script starts as soon as the page is parsed and needs both schemes and both
  // message handlers in place.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
  gtk_main();
  return status;
}
