// The family service over HTTP (libsoup's SoupServer): the kids' API, the
// object-storage stand-in, media files, the versions endpoint and update
// feed, and the parents' page. Runs on the thread of the default main context.
#pragma once

#include "api/nonce_log.h"
#include "api/pairing_desk.h"
#include "api/signing.h"
#include "app/data_paths.h"
#include "app/glib_extra.h"
#include "app/settings.h"
#include "http/http_rules.h"
#include "http/listen_plan.h"
#include "http/throttle.h"
#include "http/tls_identity.h"
#include "store/devices.h"
#include "store/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace fs {

struct ServiceOptions {
  std::int64_t tokenTtlMs = 30LL * 24 * 3600 * 1000;
  std::int64_t uploadTtlMs = 3600LL * 1000;
  // A connection must send a request's headers within this time of becoming ready for it
  // (idle keep-alive connections and clients that trickle their headers are closed) ...
  std::int64_t headerTimeoutMs = 15'000;
  // ... and then its body within this time.
  std::int64_t bodyTimeoutMs = 60'000;
  // Open connections from one address; further ones are closed at once.
  int maxConnectionsPerAddress = 64;
};

// Connections the kernel holds for the service before it accepts them (capped by net.core.somaxconn).
inline constexpr int kListenBacklog = 1024;
inline constexpr std::size_t kJsonBodyLimit = 16 * 1024;
inline constexpr std::size_t kUploadFileLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kUploadBodyLimit = kUploadFileLimit + 16 * 1024;

inline constexpr const char* kUploadPath = "/storage/upload";
inline constexpr const char* kParentsPage = "/admin/parent/families";
inline constexpr const char* kDevicesPage = "/admin/parent/devices";

std::int64_t nowMs();

struct ConnectionCounts;
class ParentsCentre;

// Removes the scratch files that uploads interrupted by a crash left behind; returns how many.
int removeLeftoverUploads(const std::string& uploads);

class FamilyService {
public:
  FamilyService(Settings settings, DataPaths paths, Store& store, std::string passcodeKey, ServiceOptions options);
  FamilyService(const FamilyService&) = delete;
  ~FamilyService();

  // The certificate for https listeners; set before listening on a network address.
  void setTlsIdentity(TlsIdentity identity);
  // Binds one listening socket (https when the listener says so); false with a message on failure.
  bool listen(const Listener& listener, std::string& error);
  PairingDesk& pairingDesk() { return *desk_; }
  std::string passcodeHash(const std::string& passcode) const { return keyedHashHex(passcode, passcodeKey_); }

private:
  struct Request;

  static void onEarly(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self);
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self);
  static gboolean onParentAuth(SoupAuthDomain*, SoupServerMessage*, const char* user, const char* password,
                               gpointer self);
  static gboolean parentAuthNeeded(SoupAuthDomain*, SoupServerMessage*, gpointer self);
  static void onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer self);
  void watchConnection(SoupServerMessage* msg);

  void early(SoupServerMessage* msg);
  void handle(Request& r);
  void route(Request& r);

  // Kids' API
  // Signature and window only; useNonce() then refuses a replay once the request has passed
  // every other check, so that only nonces of genuine requests take memory.
  bool checkSigned(Request& r);
  bool useNonce(Request& r);
  std::optional<std::int64_t> authorise(Request& r);
  std::optional<nlohmann::json> jsonBody(Request& r);
  void time(Request& r);
  void verify(Request& r);
  void family(Request& r, std::int64_t familyId);
  void collections(Request& r, std::int64_t familyId);
  void collection(Request& r, std::int64_t familyId, const std::string& rawSlug);
  void episodePlay(Request& r, std::int64_t familyId, const std::string& rawId);
  void snapshotSign(Request& r, std::int64_t familyId);
  void snapshotReport(Request& r, std::int64_t familyId);
  void activity(Request& r, std::int64_t familyId);

  // Storage, media, releases
  void upload(Request& r);
  void serveFile(Request& r, const std::string& root, const std::string& rawRelative, bool isPublic);
  void versions(Request& r);
  void feed(Request& r, const FeedQuery& q);

  // Pairing
  void pairStart(Request& r);
  void pairFinish(Request& r);
  std::string requestFingerprint(Request& r) const;
  const std::string& mediaBaseFor(const Request& r) const;

  // Parents' page
  void devicesPage(Request& r, unsigned status, const std::string& notice, const std::string& error,
                   const std::optional<PairingDesk::LiveCode>& fresh);
  void devicesPost(Request& r, const std::string& rest);
  void createFamily(Request& r);
  void parentsPage(Request& r, int status, const std::string& notice, const std::string& error,
                   std::optional<std::int64_t> errorFamily);
  void parentsUpdate(Request& r, const std::string& rawId);
  void parentsSnapshot(Request& r, const std::string& rawId);

  void sendJson(Request& r, unsigned status, const nlohmann::json& body);
  void sendJsonText(Request& r, unsigned status, const std::string& text);
  void sendError(Request& r, unsigned status, const std::string& code, const std::string& message);
  void addCors(Request& r);

  Settings settings_;
  DataPaths paths_;
  Store& store_;
  std::string passcodeKey_;
  ServiceOptions options_;
  std::string mediaBase_;
  std::string uploadUrl_;
  std::string csrfToken_;
  std::optional<FeedRoute> feedRoute_;
  NonceMemory nonces_;
  NonceLog nonceLog_;
  AttemptThrottle throttle_;        // wrong passcodes, by address
  AttemptThrottle parentThrottle_;  // wrong parents' passwords, by address
  std::shared_ptr<ConnectionCounts> connections_;
  // Serialized collection lists by family and type filter, valid for one
  // content version of the store (the list is the hottest answer).
  struct CachedAnswer {
    std::int64_t version = -1;
    std::string text;
  };
  std::map<std::pair<std::int64_t, std::string>, CachedAnswer> collectionLists_;
  std::unique_ptr<ParentsCentre> centre_;  // collections, report, snapshots, passcode
  DeviceStore devices_;
  std::unique_ptr<PairingDesk> desk_;
  std::optional<TlsIdentity> tls_;
  std::vector<Listener> listeners_;
  GRef<SoupServer> server_;
  GRef<SoupAuthDomain> parentAuth_;
};

} // namespace fs
