#include "api/signing.h"

#include <gtest/gtest.h>

using namespace fs;

namespace {
const std::string kConstant(64, 'a');

SignatureHeaders signedHeaders(std::int64_t ts, const std::string& nonce = "n1") {
  SignatureHeaders h{"linux", std::to_string(ts), nonce, ""};
  h.sign = sha256Hex(signedText(h, kConstant));
  return h;
}
} // namespace

TEST(Signing, Sha256HexMatchesTheStandardVector) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Signing, SignedTextJoinsFourPartsWithBars) {
  SignatureHeaders h{"web", "1700000000000", "1700000000000abc", ""};
  EXPECT_EQ(signedText(h, "k"), "web|1700000000000|1700000000000abc|k");
}

TEST(Signing, ChecksSignatureShapeAndWindow) {
  const std::int64_t now = 1'700'000'000'000;
  auto ok = signedHeaders(now);
  EXPECT_EQ(checkSignature(ok, kConstant, now), SignatureCheck::Ok);

  auto upper = ok;
  for (auto& c : upper.sign) c = static_cast<char>(toupper(c));
  EXPECT_EQ(checkSignature(upper, kConstant, now), SignatureCheck::Ok);

  auto wrongConstant = ok;
  EXPECT_EQ(checkSignature(wrongConstant, std::string(64, 'b'), now), SignatureCheck::BadSignature);

  auto tampered = ok;
  tampered.clientType = "web";  // signed as "linux"
  EXPECT_EQ(checkSignature(tampered, kConstant, now), SignatureCheck::BadSignature);

  // The window is inclusive of ±300 s and refuses beyond it on both sides.
  EXPECT_EQ(checkSignature(signedHeaders(now - 300'000), kConstant, now), SignatureCheck::Ok);
  // Ahead of the clock only a little: a timestamp far ahead would keep its nonce longer.
  EXPECT_EQ(checkSignature(signedHeaders(now + 5'000), kConstant, now), SignatureCheck::Ok);
  EXPECT_EQ(checkSignature(signedHeaders(now + 5'001), kConstant, now), SignatureCheck::Expired);
  EXPECT_EQ(checkSignature(signedHeaders(now + 295'000), kConstant, now), SignatureCheck::Expired);
  EXPECT_EQ(checkSignature(signedHeaders(now - 300'001), kConstant, now), SignatureCheck::Expired);
  EXPECT_EQ(checkSignature(signedHeaders(now + 600'000), kConstant, now), SignatureCheck::Expired);

  struct Case {
    const char* what;
    SignatureHeaders h;
  };
  const Case malformed[] = {
      {"empty client type", {"", "1", "n", std::string(64, '0')}},
      {"bar in nonce", {"web", "1", "a|b", std::string(64, '0')}},
      {"timestamp with letters", {"web", "12x", "n", std::string(64, '0')}},
      {"negative timestamp", {"web", "-5", "n", std::string(64, '0')}},
      {"short sign", {"web", "1", "n", "abc"}},
      {"long nonce", {"web", "1", std::string(65, 'n'), std::string(64, '0')}},
  };
  for (const auto& c : malformed) EXPECT_EQ(checkSignature(c.h, kConstant, now), SignatureCheck::Malformed) << c.what;
}

TEST(Signing, NonceMemoryRefusesReplaysUntilTheWindowHasPassed) {
  using R = NonceMemory::Result;
  NonceMemory nonces(1000, 3);
  EXPECT_EQ(nonces.remember("a", 100, 100), R::Fresh);
  EXPECT_EQ(nonces.remember("a", 100, 500), R::Replayed);
  EXPECT_EQ(nonces.remember("b", 100, 500), R::Fresh);
  EXPECT_EQ(nonces.remember("c", 100, 500), R::Fresh);
  // Full: a new nonce is refused, not recorded, and nothing valid is forgotten.
  EXPECT_EQ(nonces.remember("d", 100, 600), R::Full);
  EXPECT_EQ(nonces.remember("a", 100, 600), R::Replayed);
  // After the timestamp has left the window, the request would be refused as
  // expired anyway, so the nonce is forgotten and there is room again.
  EXPECT_EQ(nonces.remember("e", 2000, 2000), R::Fresh);
  EXPECT_EQ(nonces.size(), 1u);
  EXPECT_EQ(nonces.remember("a", 2000, 2001), R::Fresh);
}

TEST(Signing, NonceMemoryKeepsANonceOnlyWhileItsTimestampIsInTheWindow) {
  using R = NonceMemory::Result;
  NonceMemory nonces(1000);
  // At the window's back edge the request expires next moment; so does its nonce.
  EXPECT_EQ(nonces.remember("late", 0, 1000), R::Fresh);
  EXPECT_EQ(nonces.remember("x", 1001, 1001), R::Fresh);
  EXPECT_EQ(nonces.size(), 1u);
  // At the front edge it stays until that timestamp has left the window.
  EXPECT_EQ(nonces.remember("early", 3001, 2001), R::Fresh);
  EXPECT_EQ(nonces.remember("early", 3001, 4001), R::Replayed);
  EXPECT_EQ(nonces.remember("y", 4002, 4002), R::Fresh);
  EXPECT_EQ(nonces.size(), 1u);
}

TEST(Signing, NonceMemoryStaysWithinTwoWindowsOfTraffic) {
  // 500,000 requests, 1,000 a second, all at the front edge of a 10 s window: the memory
  // never holds more than the last two windows' worth.
  NonceMemory nonces(10'000);
  std::size_t most = 0;
  for (std::int64_t i = 0; i < 500'000; ++i) {
    std::int64_t now = i;  // one per millisecond
    ASSERT_EQ(nonces.remember("n" + std::to_string(i), now + 10'000, now), NonceMemory::Result::Fresh);
    most = std::max(most, nonces.size());
  }
  EXPECT_LE(most, 20'001u);
}

TEST(Signing, NonceMemoryTakesBackWhatARestartWouldLose) {
  NonceMemory nonces(1000);
  nonces.restore("kept", 1500, 1000);
  nonces.restore("gone", 999, 1000);
  EXPECT_EQ(nonces.remember("kept", 500, 1000), NonceMemory::Result::Replayed);
  EXPECT_EQ(nonces.remember("gone", 500, 1000), NonceMemory::Result::Fresh);
}

TEST(Signing, NonceMemoryGivesEachTokenAndFamilyOnlyItsShare) {
  using R = NonceMemory::Result;
  NonceMemory nonces(1000, 6400);  // 100 a family, 25 a token
  const NonceOwner flood{"1", "aaaa"}, sameFamily{"1", "bbbb"}, other{"2", "cccc"}, login{"2", "login"};
  int taken = 0;
  for (int i = 0; i < 1000; ++i) taken += nonces.remember("f" + std::to_string(i), flood, 100, 100) == R::Fresh;
  EXPECT_EQ(taken, 25);
  EXPECT_EQ(nonces.remember("x1", other, 100, 100), R::Fresh);
  EXPECT_EQ(nonces.remember("x2", login, 100, 100), R::Fresh);
  EXPECT_EQ(nonces.remember("x3", sameFamily, 100, 100), R::Fresh);
  // Four tokens fill their family's share; the other family still has its own.
  for (const char* t : {"t1", "t2", "t3"})
    for (int i = 0; i < 25; ++i) nonces.remember(std::string(t) + std::to_string(i), {"1", t}, 100, 100);
  EXPECT_EQ(nonces.remember("y1", {"1", "t9"}, 100, 100), R::Full);
  EXPECT_EQ(nonces.remember("y2", other, 100, 100), R::Fresh);
  // Shares come back as their nonces are forgotten, and a restart keeps them.
  EXPECT_EQ(nonces.remember("y3", flood, 2000, 1101), R::Fresh);
  NonceMemory restarted(1000, 6400);
  for (int i = 0; i < 30; ++i) restarted.restore("r" + std::to_string(i), flood, 1500, 1000);
  EXPECT_EQ(restarted.remember("z", flood, 1000, 1000), R::Full);
  EXPECT_EQ(restarted.remember("z", other, 1000, 1000), R::Fresh);
}

TEST(Signing, KeyedHashDependsOnTheKey) {
  EXPECT_EQ(keyedHashHex("123456", "key-one"), keyedHashHex("123456", "key-one"));
  EXPECT_NE(keyedHashHex("123456", "key-one"), keyedHashHex("123456", "key-two"));
  EXPECT_NE(keyedHashHex("123456", "key-one"), sha256Hex("123456"));
  EXPECT_EQ(randomHex(32).size(), 64u);
  EXPECT_NE(randomHex(32), randomHex(32));
}
