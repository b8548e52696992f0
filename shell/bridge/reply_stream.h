// The body of a bridge answer, as the stream the web view reads it from.
#pragma once

#include <gio/gio.h>

namespace shell::bridge {

// The web view reads a scheme response 8 KiB at a time, each read waiting for
// a turn of the main loop when the stream is a GMemoryInputStream. This stream
// over `bytes` completes its reads at once instead (falling back to the main
// loop every few dozen nested reads, to keep the stack shallow), which lets a
// multi-megabyte body through the bridge at close to the engine's own speed.
// Reads return at most 3840 bytes, so that each piece the view passes on to
// the web process fits inside one message (larger ones go through a shared
// memory segment each).
// Transfer full.
GInputStream* reply_stream_new(GBytes* bytes);

} // namespace shell::bridge
