#include "bridge/reply_stream.h"

#include <algorithm>
#include <cstring>

namespace shell::bridge {

namespace {

// The web view sends each piece it reads to the web process as one message.
// A message of more than 4 KiB goes through a shared-memory segment made for
// it, which costs far more than the copy; pieces of this size stay inside the
// message (with room for its header). Measured (bench/bridge/README.md): a
// large body moves clearly faster than in the 8 KiB pieces the view asks for.
constexpr gsize max_read = 3840;

// How many reads may complete inside one another before one goes through the main loop.
constexpr int max_nested_reads = 32;
thread_local int nested_reads = 0;

struct ReplyStream {
  GInputStream parent;
  GBytes* bytes;
  gsize position;
};

struct ReplyStreamClass {
  GInputStreamClass parent;
};

G_DEFINE_TYPE(ReplyStream, reply_stream, G_TYPE_INPUT_STREAM)

gssize reply_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  auto* self = reinterpret_cast<ReplyStream*>(stream);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(self->bytes, &size));
  const gsize n = std::min({count, size - self->position, max_read});
  if (n) std::memcpy(buffer, data + self->position, n);
  self->position += n;
  return static_cast<gssize>(n);
}

void reply_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer user_data) {
  GError* error = nullptr;
  const gssize n = reply_stream_read(stream, buffer, count, cancellable, &error);
  if (nested_reads >= max_nested_reads) {
    // Through the main loop: GTask delivers a result returned this early in an idle callback.
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    if (error) g_task_return_error(task, error);
    else g_task_return_int(task, n);
    g_object_unref(task);
    return;
  }
  GTask* task = g_task_new(stream, cancellable, nullptr, nullptr);
  if (error) g_task_return_error(task, error);
  else g_task_return_int(task, n);
  ++nested_reads;
  callback(G_OBJECT(stream), G_ASYNC_RESULT(task), user_data);
  --nested_reads;
  g_object_unref(task);
}

gssize reply_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean reply_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

void reply_stream_finalize(GObject* object) {
  g_bytes_unref(reinterpret_cast<ReplyStream*>(object)->bytes);
  G_OBJECT_CLASS(reply_stream_parent_class)->finalize(object);
}

void reply_stream_class_init(ReplyStreamClass* klass) {
  GInputStreamClass* stream_class = G_INPUT_STREAM_CLASS(klass);
  stream_class->read_fn = reply_stream_read;
  stream_class->read_async = reply_stream_read_async;
  stream_class->read_finish = reply_stream_read_finish;
  stream_class->close_fn = reply_stream_close;
  G_OBJECT_CLASS(klass)->finalize = reply_stream_finalize;
}

void reply_stream_init(ReplyStream*) {}

} // namespace

GInputStream* reply_stream_new(GBytes* bytes) {
  auto* self = static_cast<ReplyStream*>(g_object_new(reply_stream_get_type(), nullptr));
  self->bytes = g_bytes_ref(bytes);
  self->position = 0;
  return G_INPUT_STREAM(self);
}

} // namespace shell::bridge
