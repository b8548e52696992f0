/*
 * Judges an update from the feed's answer to the installed package: whether a version is newer,
 * which download fits this machine, whether its bytes match their signature, and how it is
 * unpacked, installed and restarted. parse_release checks the fields it uses and keeps the JSON in
 * Release::raw; pick_download reads that JSON again and relies on those checks. A package is
 * proved in two steps: verify_signature or verify_signature_of_file checks the bytes and returns
 * the signed comment, then check_signed_release holds that comment against the offered version and
 * the accepted targets. The small parsers answer bad input with an empty optional, the later steps
 * throw UpdateError.
 */
#include "services/update_rules.h"

#include "app/glib_ptr.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>
#include <glib.h>
#include <memory>
#include <sodium.h>
#include <unistd.h>

namespace shell::update {

// ---- Semantic versions ---------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Accepts "0" and "10" but not "01", and gives nothing for a value that does not fit in 64 bits,
// so a huge number is refused instead of wrapping.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// There is at least one piece: "" gives one empty piece and "1..2" gives "1", "" and "2", which
// lets callers refuse empty parts. The pieces are views into `s`, so the text behind it must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

} // namespace

// "v1.4.0-beta.2+x" gives 1.4.0 with the pre-release identifiers "beta" and "2". Build metadata is
// checked but not stored, so two versions that differ only there compare as equal.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The "+" part is cut off before the "-" is looked for, because build metadata may hold hyphens
  // itself: in "1.2.3+a-b" there is no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // An identifier made of digits must also pass numeric(). compare_semver dereferences
      // numeric() for such identifiers without a test and depends on this check.
      if (!identifier_chars(part) || (all_digits(part) && !numeric(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  // Identifiers are compared pairwise until two differ. For "beta.2" against "beta.10" the first
  // pair is equal and the second compares 2 with 10 as numbers, giving -1; compared as text the
  // order would be reversed.
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    int c = 0;
    if (an && bn) c = cmp(*numeric(a.pre[i]), *numeric(b.pre[i]));
    else if (an != bn) c = an ? -1 : 1;  // numeric identifiers come first
    else c = cmp(a.pre[i].compare(b.pre[i]), 0);
    if (c) return c;
  }
  // When the shared identifiers are equal the longer list is the higher version, so "alpha" comes
  // before "alpha.1".
  return cmp(a.pre.size(), b.pre.size());
}

// Even with downgrades allowed, a version equal to the running one is not offered; otherwise the
// same package would be offered again after each install.
bool should_offer(const SemVer& offered, const SemVer& current, bool allow_downgrades) {
  const int c = compare_semver(offered, current);
  return allow_downgrades ? c != 0 : c > 0;
}

// ---- Feed address ----------------------------------------------------------------

namespace {

// With no extra characters allowed through, a "+" in a version becomes "%2B" and a "/" becomes
// "%2F", so a value cannot add path segments or query parts to the address.
std::string escape(std::string_view value) {
  GCharPtr escaped(g_uri_escape_string(std::string(value).c_str(), nullptr, FALSE));
  return escaped.get();
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A template that has been through a URL parser may carry its braces percent-encoded. Both
// spellings of the hex digits are tried, in each pairing of opening and closing braces.
void replace_placeholder(std::string& text, std::string_view name, std::string_view value) {
  const std::string escaped = escape(value);
  replace_all(text, "{{" + std::string(name) + "}}", escaped);
  for (const char* open : {"%7B%7B", "%7b%7b"})
    for (const char* close : {"%7D%7D", "%7d%7d"})
      replace_all(text, std::string(open) + std::string(name) + close, escaped);
}

} // namespace

// A template ending in "/{{target}}/{{current_version}}" with "linux" and "1.2.0+5" ends in
// "/linux/1.2.0%2B5". Placeholders with other names stay in the address as they are.
std::string feed_url(std::string_view url_template, std::string_view target, std::string_view arch,
                     std::string_view current_version, std::string_view bundle_type) {
  std::string url(url_template);
  replace_placeholder(url, "current_version", current_version);
  replace_placeholder(url, "target", target);
  replace_placeholder(url, "arch", arch);
  replace_placeholder(url, "bundle_type", bundle_type);
  return url;
}

// ---- Package kinds -----------------------------------------------------------------

std::optional<BundleType> parse_bundle_type(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Empty text is a valid answer meaning no package kind. It is kept apart from an unknown name,
  // which gives nullopt.
  if (lower.empty()) return BundleType::none;
  if (lower == "deb") return BundleType::deb;
  if (lower == "rpm") return BundleType::rpm;
  if (lower == "appimage") return BundleType::appimage;
  return std::nullopt;
}

// These names are also the suffixes of platform keys and signed targets, so changing one changes
// which feed entries and signatures match.
std::string_view bundle_type_name(BundleType type) {
  switch (type) {
    case BundleType::deb: return "deb";
    case BundleType::rpm: return "rpm";
    case BundleType::appimage: return "appimage";
    case BundleType::none: break;
  }
  return "";
}

// ---- The feed's answer ---------------------------------------------------------------

FeedStatus feed_status(int http_status) {
  // Must be tested before the 2xx range, which would otherwise take 204 for a release and send an
  // empty body to the parser.
  if (http_status == 204) return FeedStatus::no_update;
  if (http_status >= 200 && http_status < 300) return FeedStatus::release;
  return FeedStatus::failure;
}

namespace {

[[noreturn]] void bad_release(const std::string& reason) {
  throw UpdateError("failed to deserialize update response: " + reason);
}

// A missing key and an explicit null both count as absent, while a value of another type rejects
// the whole release. An empty string counts as present.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad_release(std::string("`") + key + "` must be a string");
  return it->get<std::string>();
}

// The length test comes first because the fixed positions are read right after it. Twenty
// characters is the shortest form: date and time down to the second, closed by "Z".
bool is_rfc3339(const std::string& text) {
  // Date, "T" (or "t" / space), time and an offset, which GDateTime checks for range.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' '))
    return false;
  const char last = text.back();
  // The search for an offset starts at position 19, behind the seconds, so the hyphens of the date
  // are not mistaken for one. A time without an offset is refused.
  if (last != 'Z' && last != 'z' && text.find_first_of("+-", 19) == std::string::npos) return false;
  std::string iso = text;
  iso[10] = 'T';
  if (iso.back() == 'z') iso.back() = 'Z';
  GDateTime* parsed = g_date_time_new_from_iso8601(iso.c_str(), nullptr);
  if (!parsed) return false;
  g_date_time_unref(parsed);
  return true;
}

// Has three outcomes: neither field gives nothing, just one of them throws, and both give a
// Download. `where` only names the place in the error text.
std::optional<Download> download_of(const nlohmann::json& object, const std::string& where) {
  auto url = optional_text(object, "url");
  auto signature = optional_text(object, "signature");
  if (!url && !signature) return std::nullopt;
  if (!url || !signature) bad_release(where + " needs both `url` and `signature`");
  // An address without a scheme yields a null pointer here, which becomes an empty string and
  // fails the comparison below.
  const std::string scheme = [&] {
    GCharPtr s(g_uri_parse_scheme(url->c_str()));
    return s ? std::string(s.get()) : std::string();
  }();
  if (scheme != "http" && scheme != "https") bad_release(where + ": `url` must be an http or https address");
  std::optional<std::uint64_t> size;
  if (auto it = object.find("size"); it != object.end() && !it->is_null()) {
    // The JSON library stores whole numbers from zero up as unsigned, so a negative or fractional
    // size such as 12.5 is refused here.
    if (!it->is_number_unsigned()) bad_release(where + ": `size` must be a number of bytes");
    size = it->get<std::uint64_t>();
  }
  return Download{*url, *signature, size};
}

} // namespace

Release parse_release(std::string_view body) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // and is reported as UpdateError like the other faults.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) bad_release("not JSON");
  if (!doc.is_object()) bad_release("not a JSON object");
  Release r;
  auto version = optional_text(doc, "version");
  if (!version) bad_release("missing field `version`");
  auto semver = parse_semver(*version);
  if (!semver) bad_release("`version` is not a semantic version: " + *version);
  r.version = *version;
  r.semver = *semver;
  r.notes = optional_text(doc, "notes");
  r.pub_date = optional_text(doc, "pub_date");
  if (r.pub_date && !is_rfc3339(*r.pub_date)) bad_release("`pub_date` is not an RFC 3339 date-time");
  // Called for its checks as much as for its answer: a lone `url` or `signature` at the top level
  // throws even when `platforms` is present.
  const bool direct = download_of(doc, "the release").has_value();
  bool platforms = false;
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) bad_release("`platforms` must be an object");
    // Entries for other systems are checked too, so one malformed entry rejects the whole release.
    // In return pick_download can dereference the result of download_of without testing it.
    for (const auto& [key, value] : it->items()) {
      if (!value.is_object() || !download_of(value, "platform `" + key + "`"))
        bad_release("platform `" + key + "` needs `url` and `signature`");
    }
    // An empty `platforms` object also counts as present; pick_download is then the one to report
    // that no key matched.
    platforms = true;
  }
  if (!direct && !platforms) bad_release("neither `url` with `signature` nor `platforms`");
  // Moved last because the checks above still read `doc`. `version` keeps the feed's spelling,
  // including a leading "v", while `semver` is the form to compare.
  r.raw = std::move(doc);
  return r;
}

std::uint64_t download_cap(std::optional<std::uint64_t> declared_size) {
  if (!declared_size) return undeclared_download_cap;
  // 1 MiB and one part in a hundred: room for a package rebuilt after the
  // feed was written, far too little for anything else.
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // For a declared 100 MiB the margin is 1 MiB plus 1 MiB, so the cap is 102 MiB. The margin
  // itself cannot overflow, being about a hundredth of the largest value at most.
  const std::uint64_t margin = (std::uint64_t{1} << 20) + *declared_size / 100;
  // The test subtracts instead of adding, since the sum could wrap round to a tiny cap; near the
  // top of the range the cap stays at the maximum.
  return *declared_size > most - margin ? most : *declared_size + margin;
}

// Expects a release that parse_release accepted. A download at the top level wins over
// `platforms`, whatever the target and kind are.
Download pick_download(const Release& release, std::string_view target, BundleType kind) {
  if (auto direct = download_of(release.raw, "the release")) return *direct;
  const auto& platforms = release.raw.at("platforms");
  const std::string plain(target);
  // For "linux-x86_64" and a deb the key "linux-x86_64-deb" is tried first, then "linux-x86_64".
  // Without a kind both keys are the same.
  const std::string with_kind = kind == BundleType::none ? plain : plain + "-" + std::string(bundle_type_name(kind));
  for (const std::string& key : {with_kind, plain})
    if (auto it = platforms.find(key); it != platforms.end()) return *download_of(*it, "platform `" + key + "`");
  throw UpdateError("the platform `" + with_kind + "` or `" + plain +
                    "` was not found on the response `platforms` object");
}

// ---- minisign ------------------------------------------------------------------------

namespace {

// May be called repeatedly: sodium_init answers 1 when the library is already set up, and only a
// negative value is a failure.
void ensure_sodium() {
  if (sodium_init() < 0) throw UpdateError("the signature library could not be initialised");
}

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Four characters decode to at most three bytes, so a buffer as long as the text is large
  // enough; it is cut to the real length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, the decoder reports success even when it stops at a character outside
  // the alphabet. Only comparing `end` with the end of the text shows that all of it was read.
  // Line breaks are skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Trailing blank lines are dropped so that a final newline does not upset the exact line counts
// the callers test. Blank lines in between stay and do count. The lines are views into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The closing space belongs to the prefix. The text behind it is signed byte for byte, so a space
// left in the comment would make the global signature fail.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Reads a fixed 64 bytes from `sig`, so callers must have checked its length first.
bool verify(const unsigned char* sig, std::string_view message, const PublicKey& key) {
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

} // namespace

// Takes either the Base64 of a whole two-line key file or just the key line from such a file.
// Empty and malformed text both give nullopt, so a caller cannot tell them apart from the result.
std::optional<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string key_line(text);
  // A bare key line is valid Base64 as well; only the comment prefix in the decoded text shows
  // that a whole file was given.
  if (auto file = base64_decode(text); file && file->starts_with(untrusted_prefix)) {
    auto lines = lines_of(*file);
    if (lines.size() != 2) return std::nullopt;
    key_line = trim(lines[1]);
  }
  auto raw = base64_decode(key_line);
  // The key line holds 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, which
  // gives the offsets 2 and 10 used below.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

namespace {

// The parts of a decoded signature file. Filling it proves nothing; the contents count only once
// check_signature has returned.
struct SignatureFile {
  bool prehashed = false;
  std::string signature;  // 64 bytes
  std::string comment;    // trusted
  std::string global;     // over the signature and the comment
};

// The outer Base64 holds four lines: untrusted comment, signature, trusted comment and global
// signature. Only their shape and the key id are checked here.
SignatureFile parse_signature(std::string_view signature_base64, const PublicKey& key) {
  ensure_sodium();
  auto file = base64_decode(trim(signature_base64));
  if (!file) throw UpdateError("the signature is not valid Base64");
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    throw UpdateError("the signature is not a minisign signature");
  auto sig = base64_decode(trim(lines[1]));
  if (!sig || sig->size() != 2 + 8 + 64) throw UpdateError("the signature is not a minisign signature");
  // A view into `*sig`, which must stay alive until the return. "ED" means the signature covers a
  // hash of the data, "Ed" the data itself.
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") throw UpdateError("unsupported signature algorithm");
  // The key id is not a proof of anything. Comparing it first gives a clearer error than a failed
  // verification when the package was signed with another key.
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
    throw UpdateError("the update was signed with a different key");
  // A last line that is not valid Base64 becomes an empty string, which the length test in
  // check_signature then refuses.
  auto global = base64_decode(trim(lines[3]));
  return {alg == "ED", sig->substr(10, 64), std::string(lines[2].substr(trusted_prefix.size())),
          global ? *global : std::string()};
}

// Checks the signature over the data (or its hash) and over the trusted
// comment; answers the comment.
std::string check_signature(const SignatureFile& file, std::string_view signed_data, const PublicKey& key) {
  const auto* signature = reinterpret_cast<const unsigned char*>(file.signature.data());
  if (!verify(signature, signed_data, key))
    throw UpdateError("signature verification failed: the update does not match its signature");
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one package. The length is tested first because verify reads a fixed number of
  // bytes.
  if (file.global.size() != crypto_sign_BYTES ||
      !verify(reinterpret_cast<const unsigned char*>(file.global.data()), file.signature + file.comment, key))
    throw UpdateError("signature verification failed: the trusted comment does not match");
  return file.comment;
}

using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The view points into `hash`, which must outlive it.
std::string_view as_text(const Hash& hash) { return {reinterpret_cast<const char*>(hash.data()), hash.size()}; }

} // namespace

// Returns the comment only after both signatures have passed, so the result can go straight to
// check_signed_release.
std::string verify_signature(std::string_view data, std::string_view signature_base64, const PublicKey& key) {
  const SignatureFile file = parse_signature(signature_base64, key);
  if (!file.prehashed) return check_signature(file, data, key);
  Hash hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return check_signature(file, as_text(hash), key);
}

// Gives the same answer as verify_signature without holding the package on the heap. When hashing,
// it leaves the descriptor at the end of the file, so later readers have to rewind.
std::string verify_signature_of_file(int fd, std::string_view signature_base64, const PublicKey& key) {
  const SignatureFile file = parse_signature(signature_base64, key);
  if (!file.prehashed) {
    // A legacy signature covers the bytes themselves: the file is mapped,
    // so its pages are the page cache's, not this process's heap.
    GError* raw_error = nullptr;
    std::unique_ptr<GMappedFile, decltype(&g_mapped_file_unref)> mapped(g_mapped_file_new_from_fd(fd, FALSE, &raw_error),
                                                                         &g_mapped_file_unref);
    // Takes ownership only after the mapping call has filled `raw_error`; wrapped earlier, it
    // would hold the initial null and the message would be lost.
    GErrorPtr error(raw_error);
    if (!mapped) throw UpdateError(std::string("cannot read the update: ") + error->message);
    const char* data = g_mapped_file_get_contents(mapped.get());
    // An empty file is mapped as a null pointer with length zero, so an empty text stands in for
    // it.
    return check_signature(file, std::string_view(data ? data : "", g_mapped_file_get_length(mapped.get())), key);
  }
  // The offset is shared with whoever used the descriptor before and may be at the end, for
  // instance after writing the download. Without the rewind only the remaining bytes would be
  // hashed.
  if (lseek(fd, 0, SEEK_SET) != 0) throw UpdateError(std::string("cannot read the update: ") + g_strerror(errno));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::array<unsigned char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw UpdateError(std::string("cannot read the update: ") + g_strerror(errno));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  Hash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_signature(file, as_text(hash), key);
}

// ---- The signed release ------------------------------------------------------------------

std::string trusted_comment(std::string_view version, std::string_view target, std::string_view file) {
  // Version "1.4.0", target "linux-x86_64" and file "a.deb" give three tab-separated fields.
  // parse_trusted_comment reads this layout back, so the two must change together.
  return "version:" + std::string(version) + "\ttarget:" + std::string(target) + "\tfile:" + std::string(file);
}

std::optional<SignedRelease> parse_trusted_comment(std::string_view comment) {
  std::optional<std::string> version, target;
  for (auto field : split(comment, '\t')) {
    // Only the first colon separates name and value, so a value may contain colons. Fields without
    // a colon or with other names, such as "file", are skipped.
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = field.substr(0, colon);
    const std::string value(field.substr(colon + 1));
    // A field named twice makes the comment ambiguous.
    if (name == "version") {
      if (version) return std::nullopt;
      version = value;
    } else if (name == "target") {
      if (target) return std::nullopt;
      target = value;
    }
  }
  if (!version || !target || version->empty() || target->empty()) return std::nullopt;
  return SignedRelease{*version, *target};
}

// Builds the same keys as pick_download, so a package signed for the plain target is accepted as
// well as one signed for its kind.
std::vector<std::string> release_targets(std::string_view key, BundleType kind) {
  std::vector<std::string> out;
  if (kind != BundleType::none) out.push_back(std::string(key) + "-" + std::string(bundle_type_name(kind)));
  out.emplace_back(key);
  return out;
}

// The comment must come from a successful signature check, since this function looks only at what
// it says.
void check_signed_release(std::string_view comment, const SemVer& offered, const SemVer& current,
                          const std::vector<std::string>& targets, bool allow_downgrades) {
  const auto signed_release = parse_trusted_comment(comment);
  if (!signed_release) throw UpdateError("the signature does not name the release's version and target");
  const auto version = parse_semver(signed_release->version);
  // The feed's version is not itself signed, so it has to agree with the signed one; otherwise an
  // older signed package could be passed off under a newer number. Build metadata plays no part in
  // the comparison.
  if (!version || compare_semver(*version, offered) != 0)
    throw UpdateError("the package is signed as version " + signed_release->version +
                      ", not as the offered version");
  if (std::find(targets.begin(), targets.end(), signed_release->target) == targets.end())
    throw UpdateError("the package is signed for " + signed_release->target + ", not for this shell");
  // With downgrades allowed even the running version passes here; should_offer is what keeps an
  // equal version from being offered.
  if (!allow_downgrades && compare_semver(*version, current) <= 0)
    throw UpdateError("the package is not newer than the running version");
}

// ---- Download progress ---------------------------------------------------------------------

nlohmann::json started_event(std::optional<std::uint64_t> content_length) {
  // An unknown length is sent as an explicit null, so the key is present either way.
  return {{"event", "Started"},
          {"data", {{"contentLength", content_length ? nlohmann::json(*content_length) : nlohmann::json(nullptr)}}}};
}

nlohmann::json progress_event(std::size_t chunk_length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

nlohmann::json finished_event() { return {{"event", "Finished"}}; }

// ---- Package formats ----------------------------------------------------------------------

bool is_deb_package(std::string_view bytes) {
  // "!<arch>\n", then the first member's 60-byte header whose name is "debian-binary".
  if (bytes.size() < 8 + 60 || !bytes.starts_with("!<arch>\n")) return false;
  // The member name fills a 16-byte field. What follows the 13 letters of "debian-binary" must be
  // padding or a closing slash, so a longer name does not match.
  const std::string_view name = bytes.substr(8, 16);
  return name.starts_with("debian-binary") &&
         std::all_of(name.begin() + 13, name.end(), [](char c) { return c == ' ' || c == '/'; });
}

bool is_rpm_package(std::string_view bytes) {
  return bytes.size() > 96 && bytes.starts_with("\xED\xAB\xEE\xDB");
}

// The literal is split because a hex escape takes in as many hex digits as follow, and the "E" of
// "ELF" would be read as one of them.
bool is_elf_executable(std::string_view bytes) { return bytes.size() > 16 && bytes.starts_with("\x7F" "ELF"); }

namespace {

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

[[noreturn]] void invalid_appimage() {
  throw UpdateError("invalid update format: not an AppImage or a gzip tar archive holding one");
}

} // namespace

// An ELF file is returned as it is. From a gzip tar archive the first regular file whose name ends
// in ".AppImage" is returned, and later entries are not read.
std::string appimage_from_update(std::string_view bytes) {
  if (is_elf_executable(bytes)) return std::string(bytes);
  if (!bytes.starts_with("\x1F\x8B")) invalid_appimage();
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) throw UpdateError("cannot read archives");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) invalid_appimage();
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only real errors end the search.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) invalid_appimage();
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || !name || !std::string_view(name).ends_with(".AppImage"))
      continue;
    std::string out;
    char buffer[64 * 1024];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) invalid_appimage();
    return out;
  }
  invalid_appimage();
}

namespace {

// A single write may take only part of the data, so the loop carries on from where it stopped. A
// result of zero counts as a failure, since repeating it might never end.
void write_out(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw UpdateError(std::string("cannot write the new AppImage: ") + g_strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

} // namespace

// Works like appimage_from_update but passes the data on in blocks, so memory use does not grow
// with the package. `in` must be seekable. If it throws midway, `out` keeps what was already
// written and is usable only after a normal return.
void copy_appimage_from_update(int in, int out) {
  // Twenty bytes are enough for both format tests; is_elf_executable needs more than 16.
  char head[20] = {};
  const ssize_t got = ::pread(in, head, sizeof head, 0);
  // pread leaves the offset alone, so the rewind is still needed: hashing the file for its
  // signature leaves the descriptor at the end.
  if (got < 0 || lseek(in, 0, SEEK_SET) != 0) throw UpdateError(std::string("cannot read the update: ") + g_strerror(errno));
  const std::string_view start(head, static_cast<std::size_t>(got));
  std::array<char, 64 * 1024> buffer{};
  if (is_elf_executable(start)) {
    while (true) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw UpdateError(std::string("cannot read the update: ") + g_strerror(errno));
      if (n == 0) return;
      write_out(out, buffer.data(), static_cast<std::size_t>(n));
    }
  }
  if (!start.starts_with("\x1F\x8B")) invalid_appimage();
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) throw UpdateError("cannot read archives");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in, buffer.size()) != ARCHIVE_OK) invalid_appimage();
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) invalid_appimage();
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || !name || !std::string_view(name).ends_with(".AppImage"))
      continue;
    la_ssize_t n = 0;
    while ((n = archive_read_data(a.get(), buffer.data(), buffer.size())) > 0)
      write_out(out, buffer.data(), static_cast<std::size_t>(n));
    if (n < 0) invalid_appimage();
    return;
  }
  invalid_appimage();
}

// ---- Installation ---------------------------------------------------------------------------

std::filesystem::path appimage_target(std::string_view path) {
  const std::filesystem::path p(path);
  // "/opt/a.AppImage" passes; "a.AppImage", "/opt/" and "/opt/../a.AppImage" are refused. The path
  // is only examined as text, so the file need not exist.
  bool normal = p.is_absolute() && p.has_filename();
  for (const auto& part : p.relative_path())
    if (part == "." || part == ".." || part.empty()) normal = false;
  if (!normal) throw UpdateError("the running AppImage's path is not usable: " + std::string(path));
  return p;
}

// Each element is one argument, so a package path with spaces stays whole. An AppImage or no kind
// at all throws.
std::vector<std::string> installer_command(BundleType kind, const std::string& package_file) {
  switch (kind) {
    case BundleType::deb: return {"dpkg", "-i", package_file};
    case BundleType::rpm: return {"rpm", "-U", package_file};
    default: throw UpdateError("this package kind is not installed by a package installer");
  }
}

std::optional<std::vector<std::string>> password_prompt_command(bool have_zenity, bool have_kdialog) {
  // zenity is preferred when both are there. With neither, nullopt tells the caller that no
  // password can be asked for this way.
  if (have_zenity)
    return std::vector<std::string>{"zenity", "--password", "--title=Authentication Required",
                                    "--text=Enter your password to install the update:"};
  if (have_kdialog) return std::vector<std::string>{"kdialog", "--password", "Enter your password to install the update:"};
  return std::nullopt;
}

// pkexec asks for the password itself, while sudo with -S reads it from standard input. The -k
// makes sudo ignore a remembered login, so the password is needed each time.
std::vector<std::string> elevated_command(bool use_pkexec, const std::vector<std::string>& installer) {
  std::vector<std::string> out =
      use_pkexec ? std::vector<std::string>{"pkexec"} : std::vector<std::string>{"sudo", "-k", "-S"};
  out.insert(out.end(), installer.begin(), installer.end());
  return out;
}

// pkexec exits with 126 when its dialog is dismissed and with 127 when authorisation is not
// obtained or an error occurs.
bool pkexec_unusable(int status) { return status == 126 || status == 127; }

// ---- Relaunch ---------------------------------------------------------------------------------

std::string relaunch_executable(BundleType kind, std::string_view self_exe, std::optional<std::string_view> appimage) {
  // A running AppImage executes from a temporary mount, so the path of the AppImage file itself is
  // needed. A missing, empty or relative path falls through to `self_exe`.
  if (kind == BundleType::appimage && appimage && !appimage->empty() && appimage->front() == '/')
    return std::string(*appimage);
  if (kind == BundleType::deb || kind == BundleType::rpm) return std::string(packaged_executable);
  // Linux adds this suffix to the link of a running executable whose file was replaced or removed:
  // "/opt/shell (deleted)" becomes "/opt/shell", where the new file is expected.
  constexpr std::string_view deleted = " (deleted)";
  if (self_exe.ends_with(deleted)) self_exe.remove_suffix(deleted.size());
  return std::string(self_exe);
}

} // namespace shell::update
