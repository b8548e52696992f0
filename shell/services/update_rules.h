// The update service's rules as pure functions: versions, the feed address,
// the feed's release object, minisign signatures, package formats and the
// programs that install a package.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace shell::update {

// A failure the update commands report to the page as it is.
class UpdateError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// ---- Semantic versions ("1.2.3", "1.2.3-beta.1+build"; a leading "v" is allowed)

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty = a release
};

std::optional<SemVer> parse_semver(std::string_view text);
// Precedence order: -1, 0 or 1 (build metadata is ignored).
int compare_semver(const SemVer& a, const SemVer& b);

// Whether the feed's version should be offered to a shell running `current`.
// Without downgrades: strictly greater; with them: any different version.
bool should_offer(const SemVer& offered, const SemVer& current, bool allow_downgrades);

// ---- Feed address

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, also
// written percent-encoded ("%7B%7Btarget%7D%7D"), with the values
// percent-encoded.
std::string feed_url(std::string_view url_template, std::string_view target, std::string_view arch,
                     std::string_view current_version, std::string_view bundle_type);

// ---- Package kinds

enum class BundleType { none, deb, rpm, appimage };

// "deb", "rpm", "appimage" (any case) or "" -> none; anything else: nothing.
std::optional<BundleType> parse_bundle_type(std::string_view text);
std::string_view bundle_type_name(BundleType type);  // "" for none

// ---- The feed's answer

enum class FeedStatus { no_update, release, failure };
FeedStatus feed_status(int http_status);

inline constexpr std::string_view feed_status_error = "update endpoint did not respond with a successful status code";

struct Release {
  std::string version;                  // as the feed wrote it
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  nlohmann::json raw;                   // the whole release object
};

// Parses the release object; throws UpdateError
// "failed to deserialize update response: <reason>".
Release parse_release(std::string_view body);

struct Download {
  std::string url;        // http or https
  std::string signature;  // Base64 of a minisign signature file
  std::optional<std::uint64_t> size;  // the package's size in bytes, when the feed says
};

// The most bytes a download may bring: the declared size plus a margin, or
// without a declared size a fixed ceiling. A larger answer is refused.
inline constexpr std::uint64_t undeclared_download_cap = std::uint64_t{1} << 30;
std::uint64_t download_cap(std::optional<std::uint64_t> declared_size);

// `url` and `signature` of the object itself, or of `platforms` under
// "<target>-<kind>" when the kind is known and present, else under "<target>".
// Throws UpdateError naming both keys when neither is there.
Download pick_download(const Release& release, std::string_view target, BundleType kind);

// ---- minisign (Ed25519)

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The Base64 text of a minisign public-key file (or the file's key line
// itself). Nothing when it is empty or malformed.
std::optional<PublicKey> parse_public_key(std::string_view text);

// Checks `data` against the Base64 text of a minisign signature file:
// the key id, the signature over the data (or over its BLAKE2b-512 hash for
// prehashed signatures) and the signature over the trusted comment. Answers
// the (now trusted) comment. Throws UpdateError saying what failed.
std::string verify_signature(std::string_view data, std::string_view signature_base64, const PublicKey& key);
// The same for the file open on `fd`, read from its start in chunks (a
// prehashed signature) or mapped (a legacy one), never held whole in memory.
std::string verify_signature_of_file(int fd, std::string_view signature_base64, const PublicKey& key);

// ---- The signed release: what the trusted comment says about the package
//   "version:0.2.0\ttarget:linux-x86_64-deb\tfile:pavoli-kids_0.2.0_amd64.deb"

struct SignedRelease {
  std::string version;
  std::string target;
};

// The comment a release is signed with.
std::string trusted_comment(std::string_view version, std::string_view target, std::string_view file);
// The version and target fields; nothing when either is missing.
std::optional<SignedRelease> parse_trusted_comment(std::string_view comment);

// The platform keys a package for this shell may be signed for: "<key>-<kind>"
// and "<key>" ("linux-x86_64-deb", "linux-x86_64").
std::vector<std::string> release_targets(std::string_view key, BundleType kind);

// Rollback protection: throws UpdateError unless the trusted comment names
// exactly the offered version and one of `targets`, and that version is newer
// than the running one (or, when the check allowed downgrades, any version).
void check_signed_release(std::string_view comment, const SemVer& offered, const SemVer& current,
                          const std::vector<std::string>& targets, bool allow_downgrades);

// ---- Download progress as the page's channel receives it

nlohmann::json started_event(std::optional<std::uint64_t> content_length);  // {"event":"Started","data":{"contentLength":N|null}}
nlohmann::json progress_event(std::size_t chunk_length);                    // {"event":"Progress","data":{"chunkLength":N}}
nlohmann::json finished_event();                                            // {"event":"Finished"}

// ---- Package formats

bool is_deb_package(std::string_view bytes);  // an ar archive whose first member is "debian-binary"
bool is_rpm_package(std::string_view bytes);  // longer than 96 bytes, RPM lead magic ED AB EE DB
bool is_elf_executable(std::string_view bytes);

// The new AppImage from the update bytes: the bytes themselves when they are
// an executable, else the first regular file named "*.AppImage" of a gzip
// tar archive. Throws UpdateError (invalid update format) otherwise.
std::string appimage_from_update(std::string_view bytes);
// The same from the update file open on `in`, written to `out` in chunks.
void copy_appimage_from_update(int in, int out);

// ---- Installation

// The file to replace for an AppImage update: must be an absolute, normal
// path (no "." or ".." parts) naming a file. Throws UpdateError otherwise.
std::filesystem::path appimage_target(std::string_view path);

// The package installer's command line.
std::vector<std::string> installer_command(BundleType kind, const std::string& package_file);

// The graphical password prompt: zenity when present, else kdialog; nothing
// when neither is.
std::optional<std::vector<std::string>> password_prompt_command(bool have_zenity, bool have_kdialog);

// The installer run with administrator rights: through pkexec, or through
// "sudo -k -S" reading the password from its standard input (-k: a cached
// credential is ignored, so sudo always reads the password and the installer
// never inherits it on its standard input).
std::vector<std::string> elevated_command(bool use_pkexec, const std::vector<std::string>& installer);

// Whether pkexec's exit status says it could not be used at all (126: the
// authentication was refused or dismissed; 127: no authentication agent or
// not authorised), so the password prompt and sudo are tried instead.
bool pkexec_unusable(int status);

// ---- Relaunch

// Where a deb or rpm package installs the shell.
inline constexpr std::string_view packaged_executable = "/usr/bin/pavoli-kids";

// The executable a relaunch starts: for an AppImage the file $APPIMAGE names
// (the file an update replaced), for a deb or rpm package the package's own
// path (after an upgrade /proc/self/exe reads "… (deleted)"), else this
// executable (" (deleted)" taken off).
std::string relaunch_executable(BundleType kind, std::string_view self_exe, std::optional<std::string_view> appimage);

} // namespace shell::update
