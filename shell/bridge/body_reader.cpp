#include "bridge/body_reader.h"

#include "app/glib_ptr.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace shell::bridge {

namespace {

struct BodyRead {
  GRef<GInputStream> stream;
  GRef<GCancellable> cancellable;
  BodyDone done;
  BodyChunks chunks;
  std::string body;  // holds `used` bytes read, then room for the chunk being read
  std::size_t used = 0;
};

void read_next(std::unique_ptr<BodyRead> read);

void end(std::unique_ptr<BodyRead> read, bool complete, const GError* error) {
  read->body.resize(read->used);
  BodyDone done = std::move(read->done);
  std::string body = complete ? std::move(read->body) : std::string();
  read.reset();  // the stream is released before the caller goes on
  done(std::move(body), error);
}

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* raw_error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &raw_error);
  GErrorPtr error(raw_error);
  if (n > 0) {
    read->used += static_cast<std::size_t>(n);
    read_next(std::move(read));
    return;
  }
  end(std::move(read), n == 0, error.get());
}

void read_next(std::unique_ptr<BodyRead> read) {
  // Each read asks for as much as has come so far (between the two bounds),
  // so the buffer stays within twice the body's size. The string grows
  // geometrically underneath; only the new chunk is cleared.
  const gsize count = std::clamp<gsize>(read->used, read->chunks.at_once, read->chunks.largest);
  try {
    read->body.resize(read->used + count);
  } catch (const std::bad_alloc&) {
    // Runs inside a GLib callback: out of memory ends this read, not the process.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NO_SPACE, "out of memory reading the body"));
    end(std::move(read), false, error.get());
    return;
  }
  GInputStream* stream = read->stream.get();
  GCancellable* cancellable = read->cancellable.get();
  char* into = read->body.data() + read->used;
  g_input_stream_read_async(stream, into, count, G_PRIORITY_DEFAULT_IDLE, cancellable, on_chunk, read.release());
}

// Reads what the stream has without waiting, until it ends or more than
// `at_once` bytes have come. True when the read has ended: the whole body, or
// an error.
bool read_at_once(BodyRead& read, GErrorPtr& error) {
  auto* pollable = G_IS_POLLABLE_INPUT_STREAM(read.stream.get()) ? G_POLLABLE_INPUT_STREAM(read.stream.get()) : nullptr;
  if (!pollable || !g_pollable_input_stream_can_poll(pollable)) return false;
  char buffer[16384];
  while (read.used <= read.chunks.at_once) {
    GError* raw_error = nullptr;
    const gssize n = g_pollable_input_stream_read_nonblocking(pollable, buffer, sizeof buffer,
                                                              read.cancellable.get(), &raw_error);
    if (n == 0) return true;
    if (n > 0) {
      read.body.append(buffer, static_cast<std::size_t>(n));
      read.used += static_cast<std::size_t>(n);
      continue;
    }
    GErrorPtr failed(raw_error);
    if (g_error_matches(failed.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return false;
    error = std::move(failed);
    return true;
  }
  return false;  // more than `at_once`: the rest is read chunk by chunk
}

} // namespace

void read_body(GInputStream* stream, GCancellable* cancellable, BodyDone done, BodyChunks chunks) {
  auto read = std::make_unique<BodyRead>();
  read->stream = retain_gref(stream);
  read->cancellable = retain_gref(cancellable);
  read->done = std::move(done);
  read->chunks = chunks;
  read->chunks.at_once = std::max<gsize>(read->chunks.at_once, 1);
  read->chunks.largest = std::max(read->chunks.largest, read->chunks.at_once);
  GErrorPtr error;
  if (read_at_once(*read, error)) {
    const bool complete = !error;
    end(std::move(read), complete, error.get());
    return;
  }
  read_next(std::move(read));
}

} // namespace shell::bridge
