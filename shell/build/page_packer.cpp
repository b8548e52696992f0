#include "build/page_packer.h"

#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <stdexcept>

namespace shell::pack {

namespace fs = std::filesystem;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
  if (at > s.size() || s.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[at + i]) != prefix[i]) return false;
  return true;
}

std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i)
    if (starts_with_ci(s, i, needle)) return i;
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from just after its name up to its ">".
// Returns the position after ">" and whether a src attribute is present.
std::pair<std::size_t, bool> scan_start_tag(std::string_view html, std::size_t i) {
  bool has_src = false;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') return {i + 1, has_src};
    const std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name += lower(html[k]);
    if (name == "src") has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i];
        const auto end = html.find(quote, i + 1);
        i = end == std::string_view::npos ? html.size() : end + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  throw std::runtime_error("unterminated start tag");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(std::string_view bytes, BrotliEncoderMode mode) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A C++ string literal body: printable ASCII as is, everything else as
// three-digit octal escapes (which cannot run into a following digit).
void append_literal(std::string& out, std::string_view bytes) {
  std::size_t line = 0;
  out += '"';
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      line += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      line += 4;
    }
    if (line >= 240) {
      out += "\"\n\"";
      line = 0;
    }
  }
  out += '"';
}

void append_quoted_list(std::string& out, const std::vector<std::string>& items) {
  for (const auto& s : items) {
    out += "    ";
    append_literal(out, s);
    out += ",\n";
  }
}

} // namespace

std::string csp_hash_source(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    const auto lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      const auto end = html.find("-->", lt + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (starts_with_ci(html, lt, "<script") &&
        (lt + 7 == html.size() || is_space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
      const auto [body_start, has_src] = scan_start_tag(html, lt + 7);
      const auto body_end = find_ci(html, "</script", body_start);
      if (body_end == std::string_view::npos) throw std::runtime_error("unterminated script element");
      if (!has_src) scripts.emplace_back(html.substr(body_start, body_end - body_start));
      i = body_end + 8;
      continue;
    }
    i = lt + 1;
  }
  return scripts;
}

PackedPage pack_folder(const fs::path& folder) {
  if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
  PackedPage page;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    PackedFile f;
    f.path = "/" + fs::relative(entry.path(), folder).generic_string();
    f.size = bytes.size();
    const bool text = ends_with(f.path, ".html") || ends_with(f.path, ".js") || ends_with(f.path, ".mjs") ||
                      ends_with(f.path, ".css") || ends_with(f.path, ".json") || ends_with(f.path, ".svg");
    const bool font = ends_with(f.path, ".ttf") || ends_with(f.path, ".otf") || ends_with(f.path, ".woff");
    f.compressed = brotli(bytes, text ? BROTLI_MODE_TEXT : font ? BROTLI_MODE_FONT : BROTLI_MODE_GENERIC);
    if (ends_with(f.path, ".js")) page.script_hashes.push_back(csp_hash_source(bytes));
    if (ends_with(f.path, ".html"))
      for (const auto& script : inline_scripts(bytes)) f.inline_script_hashes.push_back(csp_hash_source(script));
    page.files.push_back(std::move(f));
  }
  if (page.files.empty()) throw std::runtime_error(folder.string() + " holds no files");
  std::sort(page.files.begin(), page.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(page.script_hashes.begin(), page.script_hashes.end());
  return page;
}

std::string emit_table(const PackedPage& page) {
  std::string out =
      "// Generated by pavoli-pack from the page build. Do not edit.\n"
      "#include \"assets/asset_table.h\"\n\n"
      "namespace shell {\nnamespace {\n\n"
      "using namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < page.files.size(); ++i) {
    const PackedFile& f = page.files[i];
    out += "// " + f.path + "\n";
    out += "constexpr std::string_view data" + std::to_string(i) + " =\n";
    append_literal(out, f.compressed);
    out += "sv;\n";
    if (!f.inline_script_hashes.empty()) {
      out += "constexpr std::string_view inline" + std::to_string(i) + "[] = {\n";
      append_quoted_list(out, f.inline_script_hashes);
      out += "};\n";
    }
    out += "\n";
  }
  out += "constexpr AssetEntry entries[] = {\n";
  for (std::size_t i = 0; i < page.files.size(); ++i) {
    const PackedFile& f = page.files[i];
    out += "    {";
    append_literal(out, f.path);
    out += ", data" + std::to_string(i) + ", " + std::to_string(f.size) + "u, ";
    out += f.inline_script_hashes.empty() ? std::string("{}") : "inline" + std::to_string(i);
    out += "},\n";
  }
  out += "};\n\n";
  if (page.script_hashes.empty()) {
    out += "constexpr std::span<const std::string_view> script_hashes{};\n";
  } else {
    out += "constexpr std::string_view script_hashes[] = {\n";
    append_quoted_list(out, page.script_hashes);
    out += "};\n";
  }
  out +=
      "static_assert(std::ranges::is_sorted(entries, {}, &AssetEntry::path));\n"
      "\nconstexpr AssetTable table{entries, script_hashes};\n\n"
      "} // namespace\n\n"
      "const AssetTable& packed_assets() { return table; }\n\n"
      "} // namespace shell\n";
  return out;
}

} // namespace shell::pack
