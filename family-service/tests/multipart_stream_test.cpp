/*
 * Feeds whole form bodies from memory to MultipartReader and compares the parts that come out. The
 * parse helper drives the reader in its required rhythm, next for the headers and then read for
 * the content, until next gives nothing. The bodies are sized so that delimiters, and bytes
 * resembling them, fall across the boundary between two reads.
 */
#include "app/glib_extra.h"
#include "http/multipart_stream.h"

#include <gtest/gtest.h>

using namespace fs;

namespace {
// The reader takes 64 KiB per read.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> parts;  // name/filename -> content
  bool failed = false;
};

Parsed parse(const std::string& body, const std::string& boundary) {
  // The stream does not copy the bytes, so body has to outlive it.
  GRef<GInputStream> in = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr));
  MultipartReader r(in.get(), boundary);
  Parsed out;
  while (auto part = r.next()) {
    std::string content;
    // Content may arrive in several pieces, hence the append.
    r.read([&](std::string_view piece) {
      content.append(piece);
      return true;
    });
    // A part without a file name gives "csrf", one with an empty file name gives "file/", so the
    // two stay distinguishable.
    out.parts.emplace_back(part->name + (part->fileName ? "/" + *part->fileName : ""), content);
  }
  // next gives nothing both at the proper end and after an error; only failed tells them apart.
  out.failed = r.failed();
  return out;
}
} // namespace

TEST(MultipartStream, ReadsPartsOfAnySizeWithoutMistakingLookAlikes) {
  const std::string b = "----x1";
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\nabc\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"第1集 \\\"x\\\".mp4\"\r\n"
                           "Content-Type: video/mp4\r\n\r\n";
  // A look-alike of the delimiter and the real one placed on every side of the first read's end.
  for (std::size_t edge = 65536 - head.size() - 12; edge < 65536 - head.size() + 2; ++edge) {
    std::string file(70000, 'a');
    // These nine bytes are the delimiter without its final 1. They start at body offsets 65524 to
    // 65537, while the first read ends at 65536.
    file.replace(edge, 10, "\r\n------x");
    // A delimiter broken off by another carriage return, which could itself begin one.
    file.replace(100, 5, "\r\n--\r");
    std::string body = head + file + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--" + b + "--\r\n";
    auto p = parse(body, b);
    EXPECT_FALSE(p.failed) << edge;
    ASSERT_EQ(p.parts.size(), 3u) << edge;
    EXPECT_EQ(p.parts[0], (std::pair<std::string, std::string>{"csrf", "abc"}));
    EXPECT_EQ(p.parts[1].first, "file/第1集 \"x\".mp4");
    EXPECT_EQ(p.parts[1].second, file) << edge;
    EXPECT_EQ(p.parts[2], (std::pair<std::string, std::string>{"file/", ""}));
  }
  // The real delimiter across the read's end.
  std::string file(65536 - head.size() - 3, 'b');
  // The delimiter starts at offset 65533, so three of its ten bytes come with the first read and
  // seven with the next.
  auto p = parse(head + file + "\r\n--" + b + "--\r\n", b);
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[1].second, file);
}

TEST(MultipartStream, RefusesMalformedBodies) {
  const std::string b = "zz";
  const std::string part = "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1";
  const std::pair<const char*, std::string> cases[] = {
      {"no opening delimiter", "hello"},
      {"ends inside a part", part},
      {"no disposition", "--zz\r\nContent-Type: text/plain\r\n\r\n1\r\n--zz--"},
      {"headers never end", "--zz\r\nContent-Disposition: form-data; name=\"a\"" + std::string(20000, 'x')},
      {"garbage after delimiter", part + "\r\n--zzXX"},
  };
  // A body cut off inside a part has good headers, so its failure has to show in failed after the
  // content is read.
  for (const auto& [what, body] : cases) EXPECT_TRUE(parse(body, b).failed) << what;
  EXPECT_EQ(formBoundary("multipart/form-data; boundary=----WebKitFormBoundaryAb1"), "----WebKitFormBoundaryAb1");
  EXPECT_FALSE(formBoundary("application/x-www-form-urlencoded"));
  EXPECT_FALSE(formBoundary("multipart/form-data"));
  EXPECT_FALSE(formBoundary(nullptr));
}
