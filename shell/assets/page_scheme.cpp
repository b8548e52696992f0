/*
 * Serves two URI schemes from worker threads through GTask. A request becomes a job on the task, a
 * worker turns the job into a reply or an error, and the completion callback builds the WebKit
 * response from it. Workers never touch WebKit objects: the URI is copied out first, and the
 * request travels only as the callback's user data. The shell context is shared by all jobs and
 * only borrowed.
 */
#include "assets/page_scheme.h"

#include "app/context.h"
#include "app/glib_ptr.h"
#include "assets/page_request.h"
#include "assets/schemes.h"
#include "services/pairing_store.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <memory>
#include <string>

namespace shell {

namespace {

struct Job {
  const ShellContext* context;
  std::string uri;
};

// What a worker hands back to the main thread.
struct Reply {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Destroy callback for objects made with new: the temporary unique_ptr runs the destructor at the
// end of the statement, which g_free would not do.
template <typename T> void delete_as(gpointer p) { std::unique_ptr<T>{static_cast<T*>(p)}; }

void return_reply(GTask* task, Reply reply) {
  // The task owns the reply until finish() propagates it; delete_as frees it only if that never
  // happens.
  g_task_return_pointer(task, std::make_unique<Reply>(std::move(reply)).release(), delete_as<Reply>);
}

void serve_page(GTask* task, gpointer, gpointer data, GCancellable*) {
  const auto* job = static_cast<const Job*>(data);
  // An exception must not unwind into GLib's thread code, so it becomes the task's error and the
  // request fails with its message. The policy is asked for again on each request.
  try {
    page::PageResponse r =
        page::answer(job->context->assets, pairing_store::current_page_policy(job->context->page_policy), job->uri,
                     page::system_random_u64);
    Reply reply{std::move(r.body), r.content_type, {{"Access-Control-Allow-Origin", r.allow_origin}}};
    if (r.content_security_policy) reply.headers.emplace_back("Content-Security-Policy", *r.content_security_policy);
    return_reply(task, std::move(reply));
  } catch (const std::exception& e) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what());
  }
}

void serve_local_file(GTask* task, gpointer, gpointer data, GCancellable*) {
  const auto* job = static_cast<const Job*>(data);
  // The scope decision comes before any disk access, and the file read below is the one named by
  // the decision, not the raw URI.
  const LocalFileDecision decision = resolve_local_file(job->uri, job->context->local_file_scope);
  if (!decision) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused: %s", decision.refusal.c_str());
    return;
  }
  GErrorOut error;
  char* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(decision.file->c_str(), &contents, &length, error.out())) {
    // The second release() gives the GError up to the task, which then frees it.
    g_task_return_error(task, error.release().release());
    return;
  }
  GCharPtr owned{contents};
  gboolean uncertain = FALSE;
  // Guesses from the name and at most the first 4096 bytes: a 100-byte file is examined whole, a
  // 10000-byte one only in part.
  GCharPtr type{g_content_type_guess(decision.file->c_str(), reinterpret_cast<const guchar*>(contents),
                                     std::min<gsize>(length, 4096), &uncertain)};
  GCharPtr mime{g_content_type_get_mime_type(type.get())};
  // The explicit length keeps files with NUL bytes whole. The header is needed because the page's
  // origin differs from the local-file scheme's.
  return_reply(task, Reply{std::string(contents, length), mime ? mime.get() : "application/octet-stream",
                           {{"Access-Control-Allow-Origin", schemes::page_origin}}});
}

void finish(GObject*, GAsyncResult* result, gpointer user_data) {
  // Adopts the reference taken in on_request(), so both the error path and the normal one release
  // the request.
  GRef<WebKitURISchemeRequest> request = adopt_gref(static_cast<WebKitURISchemeRequest*>(user_data));
  GErrorOut error;
  std::unique_ptr<Reply> reply{static_cast<Reply*>(g_task_propagate_pointer(G_TASK(result), error.out()))};
  // Both workers return either a non-null reply or an error, so null here means that `error` is
  // set.
  if (!reply) {
    webkit_uri_scheme_request_finish_error(request.get(), error.release().get());
    return;
  }
  // Taken before the body is moved out, after which reply->body no longer has a dependable size.
  const auto size = static_cast<gint64>(reply->body.size());
  auto body = std::make_unique<std::string>(std::move(reply->body));
  // The bytes borrow the string's buffer instead of copying it. The string is moved to the heap
  // first because a short one keeps its characters inside the object itself. It is released only
  // once the bytes hold the callback that deletes it.
  GUniquePtr<GBytes> bytes{g_bytes_new_with_free_func(body->data(), body->size(), delete_as<std::string>, body.get())};
  body.release();
  GRef<GInputStream> stream = adopt_gref(g_memory_input_stream_new_from_bytes(bytes.get()));
  GRef<WebKitURISchemeResponse> response = adopt_gref(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), reply->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", reply->content_type.c_str());
  for (const auto& [name, value] : reply->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
}

// The worker function is a template argument because the callback's single user data slot already
// carries the context.
template <GTaskThreadFunc Serve> void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto job = std::make_unique<Job>(Job{static_cast<const ShellContext*>(user_data), webkit_uri_scheme_request_get_uri(request)});
  // The extra reference keeps the request alive after this handler returns. The task keeps itself
  // alive while it runs, so dropping the local reference is harmless, and the job lives as long as
  // the task.
  GRef<GTask> task = adopt_gref(g_task_new(nullptr, nullptr, finish, g_object_ref(request)));
  g_task_set_task_data(task.get(), job.release(), delete_as<Job>);
  g_task_run_in_thread(task.get(), Serve);
}

} // namespace

void register_page_schemes(WebKitWebContext* web_context, const ShellContext& context) {
  // The C API takes a non-const pointer; on_request() restores the const before use. No destroy
  // callback is passed, as the caller keeps ownership.
  auto* data = const_cast<ShellContext*>(&context);
  webkit_web_context_register_uri_scheme(web_context, schemes::page, on_request<serve_page>, data, nullptr);
  webkit_web_context_register_uri_scheme(web_context, schemes::local_file, on_request<serve_local_file>, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {schemes::page, schemes::local_file}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

} // namespace shell
