/*
 * Turns a request URI into a complete response, using only its arguments and the random source
 * passed in. The URI is reduced to a path, the path picks a table entry, and the entry is
 * decompressed. A path that matches nothing gets the entry page, not an error. For HTML,
 * placeholders must be replaced before the policy is built, because the policy has to list the
 * nonces just written into the body.
 */
#include "assets/page_request.h"

#include "app/glib_ptr.h"
#include "assets/schemes.h"

#include <glib.h>
#include <sodium.h>
#include <stdexcept>

namespace shell::page {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view raw_uri_path(std::string_view uri) {
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const auto slash = uri.find_first_of("/?#");
    uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  }
  if (auto end = uri.find_first_of("?#"); end != std::string_view::npos) uri = uri.substr(0, end);
  return uri;
}

} // namespace

std::uint64_t system_random_u64() {
  // Calling this for every draw is fine: libsodium returns 1 when it is already initialised, and
  // only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("the system random source is unavailable");
  std::uint64_t v;
  randombytes_buf(&v, sizeof v);
  return v;
}

std::string request_path(std::string_view uri) {
  std::string raw{raw_uri_path(uri)};
  // Dropped before decoding, so only a literal slash counts: "/a/" becomes "a", but "/a%2F"
  // becomes "a/".
  if (!raw.empty() && raw.back() == '/') raw.pop_back();
  GCharPtr decoded{g_uri_unescape_string(raw.c_str(), nullptr)};
  if (!decoded) return {};
  std::string path{decoded.get()};
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path) {
  const std::string key = "/" + std::string(path.empty() ? "index.html" : path);
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
    if (const AssetEntry* e = table.find(candidate)) return e;
  return table.find("/index.html");
}

Nonces replace_nonce_placeholders(std::string& html, const RandomSource& random) {
  Nonces nonces;
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto at = html.find("__SHELL_", pos);
    if (at == std::string::npos) break;
    const std::string_view rest = std::string_view(html).substr(at);
    std::vector<std::string>* kind = nullptr;
    std::size_t len = 0;
    if (rest.starts_with(script_nonce_placeholder)) {
      kind = &nonces.script;
      len = script_nonce_placeholder.size();
    } else if (rest.starts_with(style_nonce_placeholder)) {
      kind = &nonces.style;
      len = style_nonce_placeholder.size();
    }
    // An unrecognised "__SHELL_" advances by one character only. In
    // "__SHELL__SHELL_SCRIPT_NONCE__" the real placeholder starts at index 7, and skipping all
    // eight characters of the first match would miss it.
    const std::size_t next = kind ? at + len : at + 1;
    out.append(html, pos, (kind ? at : next) - pos);
    if (kind) {
      kind->push_back(std::to_string(random()));
      out += kind->back();
    }
    pos = next;
  }
  out.append(html, pos, std::string::npos);
  html = std::move(out);
  return nonces;
}

std::string content_type(std::string_view key, std::string_view body) {
  static constexpr std::pair<std::string_view, std::string_view> text_types[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".txt", "text/plain"},
  };
  // The first signature needs its explicit length: built from the bare literal, the view would end
  // at the leading NUL and be empty, and every body starts with an empty string.
  static constexpr std::pair<std::string_view, std::string_view> font_signatures[] = {
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"}, {"true", "font/ttf"},
      {"OTTO", "font/otf"}, {"wOFF", "font/woff"}, {"wOF2", "font/woff2"},
  };
  static constexpr std::pair<std::string_view, std::string_view> other_types[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
      {".gif", "image/gif"},   {".ico", "image/x-icon"}, {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},
  };
  // Text extensions come before the signatures, so a .json file whose content is just "true" stays
  // JSON and is not taken for a font.
  for (const auto& [ext, type] : text_types)
    if (ends_with(key, ext)) return std::string(type);
  for (const auto& [magic, type] : font_signatures)
    if (body.starts_with(magic)) return std::string(type);
  for (const auto& [ext, type] : other_types)
    if (ends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

PageResponse answer(const AssetTable& table, const PagePolicy& policy, std::string_view uri,
                    const RandomSource& random) {
  const AssetEntry* entry = resolve_asset(table, request_path(uri));
  if (!entry) throw std::runtime_error("the page has no entry file");
  PageResponse r;
  r.body = decompress(*entry);
  r.allow_origin = schemes::page_origin;
  // The entry that was found decides, not the requested path: "/settings" falling back to
  // "/index.html" still gets nonces and a policy.
  if (ends_with(entry->path, ".html")) {
    const Nonces nonces = replace_nonce_placeholders(r.body, random);
    r.content_security_policy = response_policy(
        policy, {nonces.script, nonces.style, table.script_hashes(), entry->inline_script_hashes});
  }
  r.content_type = content_type(entry->path, r.body);
  return r;
}

} // namespace shell::page
