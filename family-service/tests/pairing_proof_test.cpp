// The pairing code's proof, as both halves run it.
#include "services/pairing_proof.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

const std::string kFingerprint(64, 'a');

// One exchange as both sides end it. clientKey stays empty if the service refused the client's
// point, as there is no reply to finish with.
struct Exchange {
  std::optional<pairing::ServerReply> reply;
  std::optional<std::array<uint8_t, 32>> clientKey;
};

// Each side gets its own code and fingerprint, so a test can make them differ. Only the points X
// and Y cross over, and nothing is compared here.
Exchange run(const std::string& clientCode, const std::string& serviceCode, const std::string& clientFingerprint,
             const std::string& serviceFingerprint) {
  Exchange e;
  auto start = pairing::client_start(clientCode);
  e.reply = pairing::server_reply(serviceCode, start.X, serviceFingerprint);
  if (e.reply) e.clientKey = pairing::client_finish(clientCode, start, e.reply->Y, clientFingerprint);
  return e;
}

TEST(PairingProof, SameCodeAndCertificateGiveOneKeyAndMatchingProofs) {
  for (const std::string& fingerprint : {kFingerprint, std::string()}) {  // https, and loopback http
    auto e = run("123456", "123456", fingerprint, fingerprint);
    ASSERT_TRUE(e.reply && e.clientKey);
    // Both sides reach the key independently; neither sends it.
    EXPECT_EQ(e.reply->key, *e.clientKey);
    EXPECT_TRUE(pairing::proofs_equal(pairing::service_proof(e.reply->key), pairing::service_proof(*e.clientKey)));
    EXPECT_TRUE(pairing::proofs_equal(pairing::client_proof(e.reply->key), pairing::client_proof(*e.clientKey)));
    // The two proofs differ even under one key, so a side cannot pass by sending back the proof it
    // received.
    EXPECT_FALSE(pairing::proofs_equal(pairing::service_proof(e.reply->key), pairing::client_proof(e.reply->key)));
    EXPECT_EQ(pairing::service_proof(e.reply->key).size(), 64u);
  }
  // Fresh randomness every time: two exchanges never share a key.
  EXPECT_NE(run("123456", "123456", kFingerprint, kFingerprint).reply->key,
            run("123456", "123456", kFingerprint, kFingerprint).reply->key);
}

TEST(PairingProof, WrongCodeOrOtherCertificateFailsBothProofs) {
  struct Case {
    const char* name;
    std::string clientCode, serviceCode, clientFingerprint, serviceFingerprint;
  };
  for (const Case& c : {Case{"wrong code", "123456", "123457", kFingerprint, kFingerprint},
                        Case{"other certificate", "123456", "123456", kFingerprint, std::string(64, 'b')},
                        Case{"certificate only on one side", "123456", "123456", "", kFingerprint}}) {
    SCOPED_TRACE(c.name);
    auto e = run(c.clientCode, c.serviceCode, c.clientFingerprint, c.serviceFingerprint);
    // Differing inputs are no error for either side. Both still get a key, just not the same one,
    // and only comparing proofs brings that out.
    ASSERT_TRUE(e.reply && e.clientKey);
    EXPECT_NE(e.reply->key, *e.clientKey);
    EXPECT_FALSE(pairing::proofs_equal(pairing::service_proof(e.reply->key), pairing::service_proof(*e.clientKey)));
    EXPECT_FALSE(pairing::proofs_equal(pairing::client_proof(e.reply->key), pairing::client_proof(*e.clientKey)));
  }
}

TEST(PairingProof, MalformedPointsAreRefused) {
  std::array<uint8_t, 32> zero{};     // the identity's encoding
  std::array<uint8_t, 32> ones;       // not a canonical encoding
  ones.fill(0xff);
  std::array<uint8_t, 32> odd{};      // a negative field element: never valid
  odd[0] = 1;
  // Both halves must turn down a bad point, since either could receive one from the other side.
  for (const auto* bad : {&zero, &ones, &odd}) {
    EXPECT_FALSE(pairing::server_reply("123456", *bad, kFingerprint));
    // The client's start is valid, so the refusal is down to the point it is handed.
    auto start = pairing::client_start("123456");
    EXPECT_FALSE(pairing::client_finish("123456", start, *bad, kFingerprint));
  }
}

// Differing lengths compare as unequal. Two empty strings do too, so a side that has no proof can
// never match another that has none.
TEST(PairingProof, ProofComparison) {
  EXPECT_TRUE(pairing::proofs_equal("abcd", "abcd"));
  EXPECT_FALSE(pairing::proofs_equal("abcd", "abce"));
  EXPECT_FALSE(pairing::proofs_equal("abcd", "abc"));
  EXPECT_FALSE(pairing::proofs_equal("", ""));
}

} // namespace
