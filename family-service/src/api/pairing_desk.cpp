/*
 * Trades a short code for a lasting device key in two requests. makeCode stores a sealed code;
 * start spends one of its tries, answers with the service's half of the exchange and keeps a
 * Session; finish checks the client's proof against that Session and stores the device;
 * signingDevice later opens the stored key. Codes and devices live in DeviceStore, open exchanges
 * only in sessions_, so a restart ends those. There is no lock around sessions_, so calls must not
 * overlap.
 */
#include "api/pairing_desk.h"

#include "api/signing.h"
#include "services/pairing_proof.h"

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>

namespace fs {

namespace {

constexpr std::size_t kMaxSessions = 64;
constexpr std::size_t kMaxDeviceNameBytes = 64;

// The code goes out twice, as "code" and as "statusMessage"; change both together.
PairAnswer error(unsigned status, const std::string& code, const std::string& message) {
  // "statusMessage" as in every other error of the service, "code" as the pairing clients read it.
  return {status, {{"code", code}, {"statusMessage", code}, {"message", message}}};
}

// One answer for every way a code or session can be unusable, so the client does not learn which
// it was.
PairAnswer expired() {
  return error(410, "PAIRING_CODE_EXPIRED", "配对码已失效（过期、已用过或试错三次），请在家长中心生成新的配对码");
}

PairAnswer invalid(const std::string& message) { return error(400, "INVALID_REQUEST", message); }

std::string base64(const std::array<uint8_t, 32>& bytes) {
  // The length macro includes the terminating zero, which the conversion to std::string on return
  // needs.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Accepts only text that decodes to exactly 32 bytes, normally 44 characters with padding. Longer
// data fails in the decoder, shorter data at the length test.
std::optional<std::array<uint8_t, 32>> point32(const std::string& text) {
  std::array<uint8_t, 32> out{};
  std::size_t length = 0;
  if (text.size() > 64 || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != out.size())
    return std::nullopt;
  return out;
}

// Missing, wrongly typed and empty fields all come back as "", so callers need one test.
std::string stringField(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Matches the 12 random bytes in hex that finish gives out as an id.
bool isDeviceId(const std::string& id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string pairingOrigin(const std::string& scheme, const char* hostHeader, const std::string& localIp, int localPort,
                          const std::vector<std::string>& ownHosts) {
  auto bracketed = [](const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; };
  std::string host = localIp;
  if (hostHeader) {
    std::string h = hostHeader, name, port;
    if (!h.empty() && h.front() == '[') {
      auto close = h.find(']');
      if (close != std::string::npos) {
        name = h.substr(1, close - 1);
        if (close + 1 < h.size() && h[close + 1] == ':') port = h.substr(close + 2);
      }
    } else if (auto colon = h.find(':'); colon != std::string::npos) {
      name = h.substr(0, colon);
      port = h.substr(colon + 1);
    } else {
      name = h;
    }
    std::string lowered = name;
    for (char& c : lowered) c = g_ascii_tolower(c);
    int defaultPort = scheme == "https" ? 443 : 80;
    // A Host without a port means the scheme's default, so it matches only if the service was
    // reached on 443 or 80.
    bool samePort = port.empty() ? localPort == defaultPort : port == std::to_string(localPort);
    if (samePort && std::find(ownHosts.begin(), ownHosts.end(), lowered) != ownHosts.end()) host = lowered;
  }
  return scheme + "://" + bracketed(host) + ":" + std::to_string(localPort);
}

PairingDesk::PairingDesk(DeviceStore& devices, std::string_view secretHex) : devices_(devices), sealer_(secretHex) {}

PairingDesk::LiveCode PairingDesk::makeCode(std::int64_t nowMs) {
  char digits[8];
  // Zero-padded so that it always has six digits: 42 becomes 000042.
  std::snprintf(digits, sizeof digits, "%06u", randombytes_uniform(1'000'000));
  LiveCode code{digits, nowMs + kPairingCodeLifetimeMs, kPairingTries};
  devices_.replaceCode(sealer_.seal(code.code), nowMs, code.expiresAt, kPairingTries);
  sodium_memzero(digits, sizeof digits);
  sessions_.clear();  // exchanges begun with the old code cannot finish anyway
  return code;
}

// Only reads, without using up a try. A code expires at expiresAt itself, not just after it, and
// one that cannot be unsealed counts as none.
std::optional<PairingDesk::LiveCode> PairingDesk::liveCode(std::int64_t nowMs) {
  auto c = devices_.latestCode();
  if (!c || c->usedAt || c->expiresAt <= nowMs || c->triesLeft <= 0) return std::nullopt;
  auto code = sealer_.open(c->sealedCode);
  if (!code) return std::nullopt;
  return LiveCode{*code, c->expiresAt, c->triesLeft};
}

void PairingDesk::forgetExpired(std::int64_t nowMs) {
  std::erase_if(sessions_, [nowMs](const auto& entry) { return entry.second.expiresAt <= nowMs; });
}

// Checks the input and the session limit before takeTry, so a malformed or refused request costs
// no try. Expired sessions go first and thus do not count towards the limit.
PairAnswer PairingDesk::start(const nlohmann::json& body, const std::string& fingerprint, std::int64_t nowMs) {
  forgetExpired(nowMs);
  auto x = point32(stringField(body, "x"));
  if (!x) return invalid("x 应为 32 字节的 Base64");
  std::string name = stringField(body, "deviceName");
  std::string deviceClass = stringField(body, "deviceClass");
  if (deviceClass != "pc" && deviceClass != "pad" && deviceClass != "app")
    return invalid("deviceClass 应为 pc、pad 或 app");
  if (name.size() > kMaxDeviceNameBytes || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    return invalid("deviceName 太长或不是 UTF-8");
  if (name.find_first_not_of(" \t") == std::string::npos) name = "未命名设备";

  auto c = devices_.latestCode();
  if (!c) return expired();
  auto code = sealer_.open(c->sealedCode);
  if (!code) return expired();
  if (sessions_.size() >= kMaxSessions) return error(503, "BUSY", "配对请求太多了，请稍后再试");
  // The try is taken before the answer is made, so that no answer leaves without costing one.
  if (!devices_.takeTry(c->id, nowMs)) return expired();
  auto reply = pairing::server_reply(*code, *x, fingerprint);
  // Wiped before reply is tested, so that both outcomes leave no plain code in this buffer.
  sodium_memzero(code->data(), code->size());
  // By now the try is spent, even though the point was refused.
  if (!reply) return invalid("x 不是有效的点");

  std::string session = randomHex(16);
  // The fingerprint and device details are fixed here; finish takes them from the session and not
  // from its own request.
  sessions_[session] = Session{c->id, reply->key, fingerprint, name, deviceClass, nowMs + kPairingSessionLifetimeMs};
  return {200, {{"session", session}, {"y", base64(reply->Y)}, {"serviceProof", pairing::service_proof(reply->key)}}};
}

PairAnswer PairingDesk::finish(const nlohmann::json& body, const PairingEndpoint& endpoint, std::int64_t nowMs) {
  forgetExpired(nowMs);
  std::string sessionId = stringField(body, "session");
  std::string proof = stringField(body, "clientProof");
  if (sessionId.empty() || proof.empty()) return invalid("缺少 session 或 clientProof");
  auto found = sessions_.find(sessionId);
  if (found == sessions_.end()) return expired();
  // Copied because the erase below destroys the entry.
  Session session = found->second;
  sessions_.erase(found);  // one finish per exchange, right or wrong
  // Another certificate and a wrong proof give the same answer.
  if (session.fingerprint != endpoint.fingerprint ||
      !pairing::proofs_equal(proof, pairing::client_proof(session.key)))
    return error(403, "PAIRING_CODE_WRONG", "配对码不对");

  Device d;
  d.id = randomHex(12);
  std::string key = randomHex(32);
  // The store gets only the sealed key. The plain one leaves once, in the answer below, and finish
  // cannot be repeated to get it again.
  d.sealedKey = sealer_.seal(key);
  d.name = session.deviceName;
  d.deviceClass = session.deviceClass;
  d.origin = endpoint.origin;
  d.pairedAt = nowMs;
  // The store has the last word: if the code can no longer pair, the new id and key are dropped
  // and never sent.
  if (!devices_.pairWithCode(session.codeId, d, nowMs)) return expired();
  std::fprintf(stderr, "family-service: device %s (%s, %s) paired over %s\n", d.id.c_str(), d.name.c_str(),
               d.deviceClass.c_str(), d.origin.c_str());
  return {200,
          {{"deviceId", d.id},
           {"deviceKey", key},
           {"serviceBaseUrl", endpoint.origin},
           {"mediaOrigins", nlohmann::json::array({endpoint.origin})},
           {"uploadOrigins", nlohmann::json::array({endpoint.origin})},
           {"certificateFingerprint", endpoint.fingerprint},
           {"certificatePem", endpoint.certificatePem},
           {"serviceName", endpoint.serviceName}}};
}

// The id's form is checked before the store is asked. Unknown, revoked and unopenable devices all
// give nullopt, so the caller cannot tell them apart.
std::optional<PairingDesk::SigningDevice> PairingDesk::signingDevice(const std::string& deviceId) {
  if (!isDeviceId(deviceId)) return std::nullopt;
  auto d = devices_.deviceById(deviceId);
  if (!d || d->revokedAt) return std::nullopt;
  auto key = sealer_.open(d->sealedKey);
  if (!key) return std::nullopt;
  return SigningDevice{*key, d->origin, d->lastSeen};
}

} // namespace fs
