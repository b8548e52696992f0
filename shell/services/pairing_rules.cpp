/*
 * Parses and normalises service addresses, checks pairing codes and pairing records, and widens
 * the page policy for a paired service. Text passes through parse into an Origin, whose text() is
 * the normal form used for storing, comparing and policy sources. Typed addresses get a default
 * port and scheme, while record origins must carry their own scheme separator. Plain http to a
 * host that is not loopback is refused both when an address is typed and when a record is read.
 */
#include "services/pairing_rules.h"

#include "app/glib_ptr.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <gio/gio.h>
#include <sodium.h>

namespace shell::pairing_rules {

namespace {

bool is_hostname(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is closed by the same code as those before a
  // dot.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      // label is at least 1 here, so both indexes are in range. For "a-b.c" at i = 3, label is 3
      // and the characters checked are host[2] and host[0], the label's last and first.
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

// GLib parses both address families, so the family check is what keeps an IPv4 address out of
// square brackets.
bool is_ip(std::string_view host, GSocketFamily family) {
  const auto address = GRef<GInetAddress>::adopt(g_inet_address_new_from_string(std::string(host).c_str()));
  return address && g_inet_address_get_family(address.get()) == family;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host[:port]" or "[v6][:port]" → host and port (0 when absent); nullopt when malformed.
std::optional<std::pair<std::string, int>> split_authority(std::string_view a) {
  std::string host;
  std::string_view rest;
  if (a.starts_with('[')) {
    const auto end = a.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" end is 4, so the host is "::1" without brackets and rest is ":8080".
    host = std::string(a.substr(1, end - 1));
    if (!is_ip(host, G_SOCKET_FAMILY_IPV6)) return std::nullopt;
    rest = a.substr(end + 1);
  } else {
    const auto colon = a.find(':');
    host = lower(a.substr(0, colon));
    // rest keeps its colon so that both branches share the port check below. An IPv6 address
    // without brackets, such as "::1", leaves an empty host and is refused.
    rest = colon == std::string_view::npos ? std::string_view{} : a.substr(colon);
    if (!is_hostname(host)) return std::nullopt;  // IPv4 addresses are host names by these characters
  }
  int port = 0;
  if (!rest.empty()) {
    // Allows a colon and one to five digits, so the number is at most 99999 and cannot overflow
    // the int. A bare "host:" is refused.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    const auto digits = rest.substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Port 0 is refused because 0 stands for "no port given".
    if (port < 1 || port > 65535) return std::nullopt;
  }
  return std::pair{std::move(host), port};
}

std::optional<Origin> parse(std::string_view text, bool scheme_required) {
  if (text.empty() || text.size() > 300) return std::nullopt;
  // Refuses characters that would bring in user info, a query, a fragment or an escape, and those
  // with a meaning in a policy source list, since accepted origins end up there. Bytes above 0x7f
  // pass this loop, but is_hostname refuses them.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '*' || c == '\'' || c == '"' || c == ';' ||
        c == ',' || c == '@' || c == '\\' || c == '?' || c == '#' || c == '%')
      return std::nullopt;
  Origin o;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    o.scheme = lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  } else if (scheme_required) {
    return std::nullopt;
  }
  if (!o.scheme.empty() && o.scheme != "http" && o.scheme != "https") return std::nullopt;
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  auto hp = split_authority(text);
  if (!hp) return std::nullopt;
  o.host = std::move(hp->first);
  o.port = hp->second;
  return o;
}

} // namespace

std::string Origin::authority() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port ? h + ":" + std::to_string(port) : h;
}

std::string Origin::text() const { return scheme + "://" + authority(); }

bool Origin::loopback() const { return is_loopback_authority(authority()); }

std::optional<Origin> parse_origin(std::string_view text) { return parse(text, true); }

AddressCheck check_service_address(std::string_view typed) {
  while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
  while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
  auto o = parse(typed, false);
  if (!o) return {std::nullopt, address_invalid};
  // Applies whichever scheme was typed, and comes first because loopback() looks at the authority
  // including its port.
  if (o->port == 0) o->port = default_service_port;
  // With no scheme typed, loopback gets http and other hosts https, so the refusal below only
  // meets an http that the user wrote out.
  if (o->scheme.empty()) o->scheme = o->loopback() ? "http" : "https";
  if (o->scheme == "http" && !o->loopback()) return {std::nullopt, insecure_address};
  return {std::move(o), {}};
}

// The code is text, not a number: "000123" is valid, and surrounding spaces are not trimmed.
bool valid_code(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives 64 lowercase hex digits, the form record_from_json requires of a fingerprint.
std::string certificate_fingerprint(std::span<const std::uint8_t> der) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, der.data(), der.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The key names must match those read by record_from_json. The result contains the device key.
nlohmann::json record_to_json(const PairingRecord& r) {
  return {{"serviceBaseUrl", r.service_base_url}, {"deviceId", r.device_id},
          {"deviceKey", r.device_key},             {"mediaOrigins", r.media_origins},
          {"uploadOrigins", r.upload_origins},     {"certificateFingerprint", r.certificate_fingerprint},
          {"certificatePem", r.certificate_pem},   {"serviceName", r.service_name}};
}

namespace {

// Uppercase digits are refused, so one value has just one accepted spelling.
bool is_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing field, a wrong type and an overlong value all give nullopt; the caller decides whether
// that rejects the record or becomes a default. max counts bytes.
std::optional<std::string> text_field(const nlohmann::json& j, const char* name, std::size_t max) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.size() > max) return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> origin_list(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  // A missing list is valid and empty, whereas a malformed one or a single bad entry gives nullopt
  // and makes record_from_json reject the whole record.
  if (it == j.end()) return std::vector<std::string>{};
  if (!it->is_array() || it->size() > 16) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    const auto o = parse_origin(v.get<std::string>());
    if (!o) return std::nullopt;
    if (o->scheme == "http" && !o->loopback()) return std::nullopt;
    if (std::find(out.begin(), out.end(), o->text()) == out.end()) out.push_back(o->text());
  }
  return out;
}

} // namespace

std::optional<PairingRecord> record_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  PairingRecord r;
  auto base = text_field(j, "serviceBaseUrl", 300);
  auto id = text_field(j, "deviceId", 128);
  auto key = text_field(j, "deviceKey", 64);
  auto fingerprint = text_field(j, "certificateFingerprint", 64);
  // These four must be present as strings, though the fingerprint may be empty for loopback http.
  if (!base || !id || !key || !fingerprint) return std::nullopt;
  const auto origin = parse_origin(*base);
  if (!origin || (origin->scheme == "http" && !origin->loopback())) return std::nullopt;
  if (id->empty() || !is_hex(*key, 64)) return std::nullopt;
  // https is pinned to a certificate; loopback http has none.
  if (origin->scheme == "https" ? !is_hex(*fingerprint, 64) : !fingerprint->empty()) return std::nullopt;
  for (char c : *id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return std::nullopt;
  auto media = origin_list(j, "mediaOrigins");
  auto upload = origin_list(j, "uploadOrigins");
  if (!media || !upload) return std::nullopt;
  // Stores the normalised origin rather than the text that was read, so case and a closing slash
  // do not survive.
  r.service_base_url = origin->text();
  r.device_id = std::move(*id);
  r.device_key = std::move(*key);
  r.certificate_fingerprint = std::move(*fingerprint);
  // The certificate text and the service name are optional: a missing, mistyped or overlong value
  // becomes empty without rejecting the record.
  r.certificate_pem = text_field(j, "certificatePem", 64 * 1024).value_or("");
  r.service_name = text_field(j, "serviceName", 200).value_or("");
  r.media_origins = std::move(*media);
  r.upload_origins = std::move(*upload);
  return r;
}

// A null record means not paired and yields only the two flags. The paired form includes the
// device key but leaves out the certificate text.
nlohmann::json state_json(const PairingRecord* r, bool built_in) {
  if (!r) return {{"paired", false}, {"builtIn", built_in}};
  return {{"paired", true},
          {"builtIn", built_in},
          {"serviceBaseUrl", r->service_base_url},
          {"deviceId", r->device_id},
          {"deviceKey", r->device_key},
          {"mediaOrigins", r->media_origins},
          {"uploadOrigins", r->upload_origins},
          {"certificateFingerprint", r->certificate_fingerprint},
          {"serviceName", r->service_name}};
}

// Works on its own copy of the policy and returns it. Entries that do not parse are dropped one by
// one, unlike in origin_list.
PagePolicy paired_page_policy(PagePolicy policy, const PairingRecord& r) {
  // Only origins that pass the rule enter the policy, however the record was made.
  auto valid = [](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
      if (const auto o = parse_origin(s)) out.push_back(o->text());
    return out;
  };
  std::vector<std::string> service = valid({r.service_base_url});
  std::vector<std::string> media = valid(r.media_origins);
  std::vector<std::string> upload = valid(r.upload_origins);
  auto add = [&policy](std::string_view name, const std::vector<std::string>& sources) {
    auto it = std::find_if(policy.directives.begin(), policy.directives.end(),
                           [&](const CspDirective& d) { return d.name == name; });
    // A directive the policy lacks is not created; only existing source lists grow.
    if (it == policy.directives.end()) return;
    for (const auto& s : sources)
      if (std::find(it->sources.begin(), it->sources.end(), s) == it->sources.end()) it->sources.push_back(s);
  };
  // Service and media origins may serve images, media and connections. Upload origins are added to
  // connections alone, so they gain no right to supply images or media.
  for (const char* d : {"img-src", "media-src", "connect-src"}) {
    add(d, service);
    add(d, media);
  }
  add("connect-src", upload);
  return policy;
}

} // namespace shell::pairing_rules
