// Pairing with a family service: the rules, as pure functions. Which addresses
// may be paired with, which origins a pairing may bring into the page policy,
// the stored record and what the page is told.
#pragma once

#include "assets/page_policy.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::pairing_rules {

// Codes the page turns into words.
inline constexpr std::string_view address_invalid = "PAIRING_ADDRESS_INVALID";
inline constexpr std::string_view insecure_address = "PAIRING_INSECURE_ADDRESS";
inline constexpr std::string_view unreachable = "PAIRING_UNREACHABLE";
inline constexpr std::string_view code_expired = "PAIRING_CODE_EXPIRED";
inline constexpr std::string_view proof_failed = "PAIRING_PROOF_FAILED";
inline constexpr std::string_view code_wrong = "PAIRING_CODE_WRONG";
inline constexpr std::string_view certificate_changed = "PAIRING_CERTIFICATE_CHANGED";

inline constexpr int default_service_port = 8787;

// An origin: scheme ("http" or "https"), host (a name, an IPv4 address, or an
// IPv6 address without brackets) and port.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string text() const;       // "https://192.168.1.5:8787", "https://[fe80::1]:8787"
  std::string authority() const;  // "192.168.1.5:8787", "[fe80::1]:8787"
  bool loopback() const;
};

// An origin as it may enter the page policy: http or https, a host, an
// optional port, and nothing else (an empty path or "/" at most). Never a
// wildcard, a keyword, a quote, a space, user information, a path or a query.
std::optional<Origin> parse_origin(std::string_view text);

// What a parent typed: "https://host[:port]", "host:port" or "host". Without a
// scheme, https (http on loopback); without a port, the service's default.
// Plain http is allowed on loopback only.
struct AddressCheck {
  std::optional<Origin> origin;
  std::string_view error;  // address_invalid or insecure_address when refused
};
AddressCheck check_service_address(std::string_view typed);

// A six-digit pairing code.
bool valid_code(std::string_view code);

// SHA-256 of a certificate's DER bytes, 64 lowercase hex digits.
std::string certificate_fingerprint(std::span<const std::uint8_t> der);

// The pairing the shell keeps.
struct PairingRecord {
  std::string service_base_url;  // an origin
  std::string device_id;
  std::string device_key;  // 64 lowercase hex digits
  std::vector<std::string> media_origins;
  std::vector<std::string> upload_origins;
  std::string certificate_fingerprint;  // empty over loopback http
  std::string certificate_pem;          // the certificate the shell saw; empty over loopback http
  std::string service_name;
};

nlohmann::json record_to_json(const PairingRecord& record);
// Empty when anything is missing or out of rule (a stored file is checked again).
std::optional<PairingRecord> record_from_json(const nlohmann::json& json);

// The answer of `pairing.state`.
nlohmann::json state_json(const PairingRecord* record, bool built_in);

// The policy for a paired service: the base policy with the service's and
// media origins added to img-src, media-src and connect-src, and the upload
// origins to connect-src (each once).
PagePolicy paired_page_policy(PagePolicy base, const PairingRecord& record);

} // namespace shell::pairing_rules
