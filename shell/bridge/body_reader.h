// Reading a bridge call's body without holding the main loop. A small body
// that is there in full is read at once; a larger one is read in chunks with
// GIO's asynchronous reads, each chunk completing in a main-loop iteration of
// its own, so that other calls, input and drawing are handled between the
// chunks of a large body.
#pragma once

#include <functional>
#include <gio/gio.h>
#include <string>

namespace shell::bridge {

struct BodyChunks {
  // Read at once when the body is there in full and no longer than this.
  gsize at_once = 64 * 1024;
  // The largest asynchronous read: a chunk costs the main loop well under a
  // millisecond, and 100 MiB takes a few hundred reads. Reads start at
  // `at_once` and double up to this, so a buffer is never much larger than
  // what the body has shown so far.
  gsize largest = 256 * 1024;
};

// What a read ends with: the whole body, or the error that stopped it
// (G_IO_ERROR_CANCELLED when `cancellable` was cancelled); `error` is borrowed.
using BodyDone = std::function<void(std::string body, const GError* error)>;

// Reads `stream` to its end. `done` runs exactly once: from within this call
// when the body was read at once, otherwise later from the calling thread's
// main context. The stream and the cancellable are kept alive until then.
// Asynchronous reads run at idle priority, behind the main loop's other work.
void read_body(GInputStream* stream, GCancellable* cancellable, BodyDone done, BodyChunks chunks = {});

} // namespace shell::bridge
