// Pairing with a family service: pairing.state, pairing.pair and
// pairing.forget. The exchange runs on a worker with its own libsoup session:
// the service first proves it knows the code over the certificate this
// connection saw; only then does the shell send its own proof and store what
// the service answers.
#include "app/context.h"
#include "app/glib_ptr.h"
#include "app/service_registry.h"
#include "bridge/command.h"
#include "services/pairing_proof.h"
#include "services/pairing_rules.h"
#include "services/pairing_store.h"
#include "services/pairing_tls.h"

#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <sodium.h>

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

namespace {

using bridge::CommandError;
using bridge::Invocation;
using bridge::Reply;
namespace rules = pairing_rules;

// Set once in start_pairing_service, before the commands that read it are registered.
std::filesystem::path pairing_file;
std::mutex pairing_lock;  // one exchange, store or forget at a time

// The code becomes the error's text. Being noreturn, it lets callers use a value straight after
// checking it, as post_json does with its message.
[[noreturn]] void refuse(std::string_view code) { throw CommandError(std::string(code)); }

std::string base64(std::span<const std::uint8_t> bytes) {
  GCharPtr text(g_base64_encode(bytes.data(), bytes.size()));
  return text.get();
}

// Gives the 32 bytes of a point, or nothing when the value is not a string, is too long or decodes
// to another size. A 32-byte point takes 44 base64 characters, so the limit of 64 leaves room
// without decoding long input.
std::optional<std::array<std::uint8_t, 32>> point_from_base64(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.size() > 64) return std::nullopt;
  gsize size = 0;
  GUniquePtr<guchar> raw(g_base64_decode(text.c_str(), &size));
  // g_base64_decode reports no errors and skips characters outside the alphabet, so the decoded
  // size is the test that counts. It also keeps the copy below within the buffer.
  if (size != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy_n(raw.get(), 32, out.begin());
  return out;
}

struct Answer {
  guint status = 0;
  nlohmann::json body;
  std::string fingerprint;  // of the certificate this connection saw; empty over http
  std::string pem;
};

// One JSON POST to the service. Before pairing no certificate is known, so any
// is taken for the exchange; the proofs bind the one this connection saw.
Answer post_json(SoupSession* session, const rules::Origin& origin, const char* path, const nlohmann::json& body) {
  const std::string url = origin.text() + path;
  auto message = adopt_gref(soup_message_new("POST", url.c_str()));
  if (!message) refuse(rules::address_invalid);
  g_signal_connect(message.get(), "accept-certificate",
                   G_CALLBACK(+[](SoupMessage*, GTlsCertificate*, GTlsCertificateFlags, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  const std::string text = body.dump();
  GUniquePtr<GBytes> bytes(g_bytes_new(text.data(), text.size()));
  soup_message_set_request_body_from_bytes(message.get(), "application/json", bytes.get());
  GErrorOut error;
  GUniquePtr<GBytes> reply(soup_session_send_and_read(session, message.get(), nullptr, error.out()));
  // Null means the transport failed. An HTTP error such as 410 still has a reply and goes back to
  // the caller in the status.
  if (!reply) {
    g_message("[pairing] %s: %s", url.c_str(), error.message());
    refuse(rules::unreachable);
  }
  Answer answer;
  answer.status = soup_message_get_status(message.get());
  GTlsCertificate* peer = soup_message_get_tls_peer_certificate(message.get());
  answer.fingerprint = pairing_tls::fingerprint_of(peer);
  answer.pem = pairing_tls::pem_of(peer);
  // Over https an empty fingerprint must stop here: further on, empty stands for loopback http,
  // where there is no certificate to bind.
  if (origin.scheme == "https" && answer.fingerprint.empty()) refuse(rules::unreachable);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(reply.get(), &size));
  // With exceptions off, a body that is not JSON gives a discarded value. That, like an array or a
  // bare string, becomes an empty object, so callers can look up fields without testing the type
  // first.
  answer.body = nlohmann::json::parse(std::string_view(data ? data : "", size), nullptr, false);
  if (!answer.body.is_object()) answer.body = nlohmann::json::object();
  return answer;
}

std::string code_of(const Answer& a) {
  const auto it = a.body.find("code");
  return it != a.body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service's refusals, as the page's codes.
[[noreturn]] void refuse_answer(const Answer& a) {
  const std::string code = code_of(a);
  g_message("[pairing] the service answered %u %s", a.status, code.c_str());
  if (a.status == 410 || code == rules::code_expired) refuse(rules::code_expired);
  if (a.status == 403 || code == rules::code_wrong) refuse(rules::code_wrong);
  refuse(rules::unreachable);
}

// A missing or non-array field gives an empty list, and entries that are not strings are dropped.
std::vector<std::string> strings_of(const nlohmann::json& body, const char* name) {
  std::vector<std::string> out;
  if (const auto it = body.find(name); it != body.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Runs both requests and returns a checked record, or throws. It stores nothing itself, so a
// failure at any step leaves the earlier pairing as it was. The typed code is in neither request
// body; only values computed from it are sent.
rules::PairingRecord exchange(const rules::Origin& origin, const std::string& code, const std::string& device_name) {
  auto session = adopt_gref(soup_session_new_with_options("timeout", 20, "idle-timeout", 20, nullptr));

  // 1. The service's half, and its proof over the certificate seen here.
  const pairing::ClientStart start = pairing::client_start(code);
  const Answer started = post_json(session.get(), origin, "/api/pair/start",
                                   {{"x", base64(start.X)}, {"deviceName", device_name}, {"deviceClass", "pc"}});
  if (started.status != 200) refuse_answer(started);
  const auto y = point_from_base64(started.body.value("y", nlohmann::json()));
  const auto pair_session = started.body.value("session", std::string());
  const auto service_proof = started.body.value("serviceProof", std::string());
  // y is empty when the field was missing, not a string or not 32 bytes. The session text is sent
  // back in the second request, hence the limit on its length.
  if (!y || pair_session.empty() || pair_session.size() > 128) refuse(rules::proof_failed);
  const auto key = pairing::client_finish(code, start, *y, started.fingerprint);
  // This check must stay ahead of the second request: the client's proof may go only to a service
  // that has shown it knows the code.
  if (!key || !pairing::proofs_equal(pairing::service_proof(*key), service_proof)) {
    g_message("[pairing] the service's proof does not hold for the certificate seen");
    refuse(rules::proof_failed);
  }

  // 2. Our proof, over the same certificate.
  const Answer finished = post_json(session.get(), origin, "/api/pair/finish",
                                    {{"session", pair_session}, {"clientProof", pairing::client_proof(*key)}});
  // The second request may use a new connection, so its certificate is compared with the one the
  // proofs cover. Over loopback http both fingerprints are empty and match.
  if (finished.fingerprint != started.fingerprint) refuse(rules::certificate_changed);
  if (finished.status != 200) refuse_answer(finished);
  const nlohmann::json& b = finished.body;
  const std::string told = b.value("certificateFingerprint", std::string());
  // The service may leave its own fingerprint out; if it names one, it must be the one seen here.
  if (!told.empty() && told != started.fingerprint) refuse(rules::certificate_changed);

  // 3. The record: the origin this shell reached and the certificate it saw.
  nlohmann::json record = {
      {"serviceBaseUrl", origin.text()},
      {"deviceId", b.value("deviceId", std::string())},
      {"deviceKey", b.value("deviceKey", std::string())},
      {"mediaOrigins", strings_of(b, "mediaOrigins")},
      {"uploadOrigins", strings_of(b, "uploadOrigins")},
      {"certificateFingerprint", started.fingerprint},
      {"certificatePem", started.pem},
      {"serviceName", b.value("serviceName", std::string())},
  };
  // The answer passes the same check as a stored file, so a record that load would refuse at the
  // next start is never saved.
  auto parsed = rules::record_from_json(record);
  if (!parsed) {
    g_message("[pairing] the service's answer is out of rule");
    refuse(rules::unreachable);
  }
  return std::move(*parsed);
}

// The shared pointer keeps the record alive while the answer is built, even if a forget replaces
// it meanwhile. Unpaired, state_json gets a null pointer.
Reply pairing_state(Invocation&) {
  const auto record = pairing_store::current();
  return Reply::of_json(rules::state_json(record.get(), pairing_store::built_in_service()));
}

// Arguments are checked before the lock is taken, so bad input fails at once instead of waiting
// for a running exchange.
Reply pairing_pair(Invocation& call) {
  const rules::AddressCheck address = rules::check_service_address(bridge::string_arg(call, "address"));
  if (!address.origin) refuse(address.error);
  const std::string code = bridge::string_arg(call, "code");
  if (!rules::valid_code(code)) throw CommandError("invalid argument `code`: six digits");
  std::string name = bridge::optional_string_arg(call, "deviceName").value_or("暖豆");
  // The limit counts bytes, not characters: 34 Chinese characters of three bytes each make 102,
  // and the default name is used.
  if (name.empty() || name.size() > 100) name = "暖豆";

  // Held across the network exchange, so a second pairing or a forget waits until this one has
  // stored its result or failed.
  std::lock_guard lock(pairing_lock);
  auto record = std::make_shared<const rules::PairingRecord>(exchange(*address.origin, code, name));
  try {
    pairing_store::save(pairing_file, *record);
  } catch (const std::exception& e) {
    g_message("[pairing] %s", e.what());
    throw CommandError(e.what());
  }
  // Only after the save has worked: if writing fails, the record in force stays the one from
  // before.
  pairing_store::set_current(record);
  g_message("[pairing] paired with %s", record->service_base_url.c_str());
  pairing_store::pin_in_view(record);
  // The page reloads itself so that the new policy holds.
  return Reply::of_json({{"paired", true}, {"serviceBaseUrl", record->service_base_url}});
}

Reply pairing_forget(Invocation&) {
  std::lock_guard lock(pairing_lock);
  pairing_store::remove(pairing_file);
  pairing_store::set_current(nullptr);
  return Reply::none();
}

// The path and the stored record are in place before the commands are registered, so the first
// pairing.state already sees them.
void start_pairing_service(const ShellContext& context) {
  pairing_file = context.paths.app_config / pairing_store::file_name;
  pairing_store::set_current(pairing_store::load(pairing_file));
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  bridge::register_command({"pairing.state", pairing_state, bridge::RunOn::worker, G_PRIORITY_HIGH});
  bridge::register_command({"pairing.pair", pairing_pair});
  bridge::register_command({"pairing.forget", pairing_forget});
}

} // namespace

HostService pairing_service() { return HostService{"pairing", start_pairing_service, {}}; }

} // namespace shell
