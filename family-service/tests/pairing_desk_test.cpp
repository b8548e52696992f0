// The pairing rules with a real database: one use, three tries, ten minutes,
// two-minute exchanges bound to one certificate; device keys; listeners and
// the origin a device is given.
#include "api/pairing_desk.h"
#include "http/listen_plan.h"
#include "services/pairing_proof.h"
#include "store/store.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sodium.h>

using namespace fs;

namespace {

const std::string kSecret(64, '7');

// 32 bytes make 44 characters, and the length macro also counts the closing zero that the
// conversion to a string relies on.
std::string b64(const std::array<uint8_t, 32>& bytes) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Plays the client against a real PairingDesk. The three objects are built on one another, Store,
// DeviceStore, PairingDesk, and TearDown releases them in reverse before deleting the files. Time
// is passed in as plain milliseconds, so no test has to wait.
class PairingDeskTest : public ::testing::Test {
protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("family-pairing-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    store_ = std::make_unique<Store>(dir_ + "/family.db");
    devices_ = std::make_unique<DeviceStore>(store_->database());
    desk_ = std::make_unique<PairingDesk>(*devices_, kSecret);
  }
  void TearDown() override {
    desk_.reset();
    devices_.reset();
    store_.reset();
    for (const char* f : {"/family.db", "/family.db-wal", "/family.db-shm"}) g_unlink((dir_ + f).c_str());
    g_rmdir(dir_.c_str());
  }

  // finish keeps its default value when start is refused, so check start first.
  struct Outcome {
    PairAnswer start, finish;
    bool serviceProofOk = false;
  };
  // The client's exchange; `fingerprint` is what the client sees, `endpoint.fingerprint` what the service serves.
  Outcome pair(const std::string& code, std::int64_t now, const std::string& fingerprint = "",
               const std::string& servedFingerprint = "", std::int64_t finishAt = -1) {
    // The two fingerprints travel separately: the served one goes to the desk, the seen one only
    // into the client's key. Both are empty by default. A negative finishAt means finishing at the
    // same moment as starting.
    Outcome o;
    auto c = pairing::client_start(code);
    o.start = desk_->start({{"x", b64(c.X)}, {"deviceName", "平板"}, {"deviceClass", "pad"}}, servedFingerprint, now);
    if (o.start.status != 200) return o;
    std::array<uint8_t, 32> y{};
    std::string yText = o.start.body["y"];
    std::size_t n = 0;
    sodium_base642bin(y.data(), 32, yText.data(), yText.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
    auto key = pairing::client_finish(code, c, y, fingerprint);
    // Checked by the client from its own key, so it is true only if both sides used the same code
    // and fingerprint.
    o.serviceProofOk = key && pairing::proofs_equal(pairing::service_proof(*key), o.start.body["serviceProof"].get<std::string>());
    PairingEndpoint endpoint{"https://192.168.1.5:8787", servedFingerprint, "", "test"};
    // The exchange goes on even when the service's proof did not match, so that tests see how the
    // desk itself answers a client with the wrong key. Without any key the proof sent is empty.
    o.finish = desk_->finish({{"session", o.start.body["session"]}, {"clientProof", key ? pairing::client_proof(*key) : ""}},
                             endpoint, finishAt < 0 ? now : finishAt);
    return o;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<DeviceStore> devices_;
  std::unique_ptr<PairingDesk> desk_;
};

TEST_F(PairingDeskTest, ARightCodePairsOnceAndTheDeviceKeyWorksUntilUnpaired) {
  auto code = desk_->makeCode(1000);
  EXPECT_EQ(code.code.size(), 6u);
  EXPECT_EQ(code.expiresAt, 1000 + kPairingCodeLifetimeMs);
  auto o = pair(code.code, 2000);
  EXPECT_TRUE(o.serviceProofOk);
  ASSERT_EQ(o.finish.status, 200u) << o.finish.body.dump();
  std::string id = o.finish.body["deviceId"], key = o.finish.body["deviceKey"];
  EXPECT_TRUE(isDeviceId(id));
  EXPECT_EQ(o.finish.body["mediaOrigins"], nlohmann::json::array({"https://192.168.1.5:8787"}));
  auto device = desk_->signingDevice(id);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->key, key);
  // The desk gives the key back in full, while the stored row holds only a sealed form.
  EXPECT_EQ(devices_->deviceById(id)->sealedKey.find(key), std::string::npos);  // never stored in the clear

  // The code's lifetime has not run out at 3000; the successful pairing has used it up.
  EXPECT_EQ(pair(code.code, 3000).start.status, 410u);  // used
  EXPECT_FALSE(desk_->liveCode(3000));

  // Revoking works once. The second call returns false, and a revoked id is answered like one that
  // was never paired.
  EXPECT_TRUE(devices_->revoke(id, 4000));
  EXPECT_FALSE(desk_->signingDevice(id));
  EXPECT_FALSE(devices_->revoke(id, 5000));
  EXPECT_FALSE(desk_->signingDevice("0123456789abcdef01234567"));
}

TEST_F(PairingDeskTest, EveryStartCostsATryAndThreeWrongOnesKillTheCode) {
  auto code = desk_->makeCode(0);
  // The real code is random, so the guess steps aside when it happens to be 000000.
  std::string wrong = code.code == "000000" ? "000001" : "000000";
  for (int i = 0; i < kPairingTries; ++i) {
    auto o = pair(wrong, 10 + i);
    // A wrong code cannot be told at the start, which is why the start itself costs the try. The
    // mismatch shows only at finish, as a 403.
    EXPECT_EQ(o.start.status, 200u);
    EXPECT_FALSE(o.serviceProofOk);
    EXPECT_EQ(o.finish.status, 403u);
    EXPECT_EQ(o.finish.body["code"], "PAIRING_CODE_WRONG");
  }
  // Even the right code is refused now, and at 20 ms the reason is the spent tries, not the age.
  EXPECT_EQ(pair(code.code, 20).start.status, 410u);
  EXPECT_TRUE(devices_->pairedDevices().empty());
}

TEST_F(PairingDeskTest, TimeLimitsAndCertificatesBindTheExchange) {
  struct Case {
    const char* name;
    std::int64_t startAt, finishAt;
    std::string seen, served;
    // A finishStatus of 0 means the start is refused and finish is not checked.
    unsigned startStatus, finishStatus;
  };
  const std::string fp(64, 'c');
  for (const Case& c : {
           Case{"in time", 1000, 1000 + kPairingSessionLifetimeMs - 1, fp, fp, 200, 200},
           Case{"code expired", kPairingCodeLifetimeMs, 0, fp, fp, 410, 0},
           Case{"exchange too slow", 1000, 1000 + kPairingSessionLifetimeMs, fp, fp, 200, 410},
           Case{"other certificate", 1000, 1000, std::string(64, 'd'), fp, 200, 403},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh code made at 0 keeps the cases independent and makes startAt equal to the code's
    // age. Both limits exclude their last moment: a code aged exactly its lifetime is refused, and
    // an exchange passes at one millisecond under its limit but gets 410 at the limit.
    auto code = desk_->makeCode(0);
    auto o = pair(code.code, c.startAt, c.seen, c.served, c.finishAt);
    EXPECT_EQ(o.start.status, c.startStatus) << o.start.body.dump();
    if (c.finishStatus) EXPECT_EQ(o.finish.status, c.finishStatus) << o.finish.body.dump();
  }
}

TEST_F(PairingDeskTest, ANewCodeReplacesTheOldAndBadStartsAreRefused) {
  EXPECT_EQ(pair("123456", 0).start.status, 410u);  // no code made yet
  auto first = desk_->makeCode(0);
  auto second = desk_->makeCode(1);
  ASSERT_TRUE(desk_->liveCode(2));
  EXPECT_EQ(desk_->liveCode(2)->code, second.code);
  // The codes are random and may coincide, in which case the first would rightly work. The proof
  // is checked and not the start's status, since a start does not reveal a wrong code.
  if (first.code != second.code) EXPECT_FALSE(pair(first.code, 2).serviceProofOk);
  for (const auto& body : {nlohmann::json{{"x", "AAAA"}, {"deviceClass", "pc"}},
                           nlohmann::json{{"x", std::string(44, 'A')}, {"deviceClass", "tv"}},
                           nlohmann::json{{"x", std::string(43, 'A') + "="}, {"deviceClass", "pc"}}}) {
    // A live code exists, so a refusal here is about the body. The first x decodes to 3 bytes
    // instead of 32, the second to 33 and with an unknown device class, and the third has the
    // right length but is all zeros, an encoding the proof code refuses.
    EXPECT_EQ(desk_->start(body, "", 3).status, 400u) << body.dump();
  }
}

TEST(ListenPlan, LoopbackSpeaksHttpEveryOtherAddressHttps) {
  std::string error;
  const std::vector<std::string> machine = {"127.0.0.1", "192.168.1.5", "::1", "fd00::5"};
  // The IPv4 wildcard is spread over the machine's IPv4 addresses only, two of the four.
  auto plan = planListeners({{"0.0.0.0", 8787}}, machine, error);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].origin(), "http://127.0.0.1:8787");
  EXPECT_EQ(plan[1].origin(), "https://192.168.1.5:8787");
  plan = planListeners({{"::", 1}, {"127.0.0.1", 1}}, machine, error);
  EXPECT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan.back().origin(), "https://[fd00::5]:1");
  // localhost counts as loopback. An explicit address is planned even though the machine's list
  // lacks it.
  plan = planListeners({{"localhost", 2}, {"10.0.0.2", 3}}, machine, error);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_FALSE(plan[0].https);
  EXPECT_TRUE(plan[1].https);
  // Any other host name yields an empty plan and sets error.
  EXPECT_TRUE(planListeners({{"nas.local", 2}}, machine, error).empty());
  EXPECT_FALSE(error.empty());
}

TEST(PairingOrigin, TheHostTheClientUsedWhenItIsOurs) {
  const std::vector<std::string> own = {"192.168.1.5", "nas", "nas.local"};
  struct Case {
    const char* host;
    const char* expected;
  };
  for (const Case& c : {Case{"192.168.1.5:8787", "https://192.168.1.5:8787"}, Case{"NAS.local:8787", "https://nas.local:8787"},
                        Case{"evil.example:8787", "https://192.168.1.5:8787"},
                        Case{"nas.local:9999", "https://192.168.1.5:8787"}, Case{"nas.local", "https://192.168.1.5:8787"},
                        Case{nullptr, "https://192.168.1.5:8787"}}) {
    // The client's host is used only if it is among our own names, compared without regard to
    // case, and its port is the listener's. A foreign name, a wrong or missing port, or no host at
    // all falls back to the listener's address.
    EXPECT_EQ(pairingOrigin("https", c.host, "192.168.1.5", 8787, own), c.expected) << (c.host ? c.host : "(none)");
  }
  // The brackets are taken off before comparing with our own addresses and put back in the origin.
  EXPECT_EQ(pairingOrigin("https", "[fd00::5]:8787", "fd00::5", 8787, {"fd00::5"}), "https://[fd00::5]:8787");
}

} // namespace
