// Reading a bridge call's body: a small one at once, a large one a chunk per
// main-loop iteration.
#include "app/glib_ptr.h"
#include "bridge/body_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

using namespace shell;
using namespace shell::bridge;

namespace {

struct Outcome {
  int calls = 0;
  bool at_once = false;  // ended from within read_body
  std::string body;
  std::optional<std::pair<GQuark, int>> error;
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

GRef<GInputStream> memory_stream(const std::string& data) {
  GUniquePtr<GBytes> bytes(g_bytes_new(data.data(), data.size()));
  return adopt_gref(g_memory_input_stream_new_from_bytes(bytes.get()));
}

// Starts the read and runs the default main context until it has ended;
// `between` runs after each main-loop iteration until then.
Outcome read_all(GInputStream* stream, GCancellable* cancellable, BodyChunks chunks,
                 const std::function<void()>& between = {}) {
  Outcome out;
  read_body(stream, cancellable, [&](std::string body, const GError* error) {
    ++out.calls;
    out.body = std::move(body);
    if (error) out.error.emplace(error->domain, error->code);
  }, chunks);
  out.at_once = out.calls == 1;
  for (int guard = 0; out.calls == 0 && guard < 1000000; ++guard) {
    g_main_context_iteration(nullptr, TRUE);
    if (between && out.calls == 0) between();
  }
  // Nothing more arrives afterwards.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  EXPECT_EQ(out.calls, 1);
  return out;
}

} // namespace

TEST(BodyRead, ReadsEveryByteAtOnceOrAcrossChunks) {
  const BodyChunks chunks{1000, 4000};
  for (std::size_t size : {0, 1, 999, 1000, 1001, 16385, 100003}) {
    const std::string data = pattern(size);
    GRef<GInputStream> stream = memory_stream(data);
    const Outcome out = read_all(stream.get(), nullptr, chunks);
    EXPECT_FALSE(out.error) << size;
    EXPECT_TRUE(out.body == data) << "size " << size << ": got " << out.body.size() << " bytes";
    // A small body costs no trip through the main loop; a large one never
    // holds the main loop for all of it.
    EXPECT_EQ(out.at_once, size <= chunks.at_once) << size;
  }
}

TEST(BodyRead, ReadsAPipeFedByAnotherThread) {
  // Not every stream is in memory: a pipe gives short reads and would-block.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  std::thread writer([&] {
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t n = write(fds[1], data.data() + at, std::min<std::size_t>(50000, data.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  GRef<GInputStream> stream = adopt_gref(g_unix_input_stream_new(fds[0], TRUE));
  const Outcome out = read_all(stream.get(), nullptr, {});
  writer.join();
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.body == data) << out.body.size();
}

TEST(BodyRead, TheMainLoopRunsBetweenChunks) {
  // 4 MiB in reads of at most 64 KiB: other sources of the main loop, even
  // idle ones of the same priority, get their turn while the body is read
  // instead of after it.
  const std::string data = pattern(4 * 1024 * 1024);
  GRef<GInputStream> stream = memory_stream(data);
  int turns = 0;
  const guint idle = g_idle_add(
      [](gpointer p) -> gboolean {
        ++*static_cast<int*>(p);
        return G_SOURCE_CONTINUE;
      },
      &turns);
  int turns_while_reading = 0;
  const Outcome out = read_all(stream.get(), nullptr, {4096, 64 * 1024}, [&] { turns_while_reading = turns; });
  g_source_remove(idle);
  EXPECT_TRUE(out.body == data);
  EXPECT_GE(turns_while_reading, 32) << "the read held the main loop";
}

TEST(BodyRead, EndsOnceWithTheErrorOrTheCancellation) {
  const BodyChunks chunks{4096, 4096};
  const std::string data = pattern(40 * chunks.largest);
  {  // cancelled before the first read
    GRef<GInputStream> stream = memory_stream(data);
    GRef<GCancellable> cancel = adopt_gref(g_cancellable_new());
    g_cancellable_cancel(cancel.get());
    const Outcome out = read_all(stream.get(), cancel.get(), chunks);
    EXPECT_EQ(out.error, std::make_pair(G_IO_ERROR, int{G_IO_ERROR_CANCELLED}));
    EXPECT_TRUE(out.body.empty());
  }
  {  // cancelled part-way, as when the page goes away during a large call
    GRef<GInputStream> stream = memory_stream(data);
    GRef<GCancellable> cancel = adopt_gref(g_cancellable_new());
    int iterations = 0;
    const Outcome out = read_all(stream.get(), cancel.get(), chunks, [&] {
      if (++iterations == 5) g_cancellable_cancel(cancel.get());
    });
    EXPECT_EQ(out.error, std::make_pair(G_IO_ERROR, int{G_IO_ERROR_CANCELLED}));
    EXPECT_TRUE(out.body.empty());
    EXPECT_LT(g_seekable_tell(G_SEEKABLE(stream.get())), static_cast<goffset>(data.size())) << "read to the end";
  }
  {  // a stream that fails to read (a folder's descriptor)
    const int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    GRef<GInputStream> stream = adopt_gref(g_unix_input_stream_new(fd, TRUE));
    const Outcome out = read_all(stream.get(), nullptr, chunks);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->first, G_IO_ERROR);
    EXPECT_NE(out.error->second, int{G_IO_ERROR_CANCELLED});
  }
}
