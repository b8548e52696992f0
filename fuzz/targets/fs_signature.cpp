// The family service's request signature check. A sign field "=" stands for
// the right signature of the other fields, so that the window and shape rules
// behind the signature are reached too.
#include "api/signing.h"
#include "fuzz_input.h"

using namespace fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string constant(64, 'f');
  constexpr std::int64_t now = 1'800'000'000'000;
  const auto f = fuzz::fields(data, size, 4);
  SignatureHeaders h{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])};
  const bool made = h.sign == "=";
  if (made) h.sign = sha256Hex(signedText(h, constant));
  const SignatureCheck result = checkSignature(h, constant, now);
  if (result == SignatureCheck::Ok) {
    fuzz::check(h.clientType.find('|') == std::string::npos && h.nonce.find('|') == std::string::npos,
                "a '|' inside a signed field was accepted");
    const std::int64_t ts = std::stoll(h.timestamp);
    fuzz::check(ts >= now - kSignatureWindowMs && ts <= now + kSignatureWindowMs, "a timestamp outside the window");
  }
  if (!made) fuzz::check(result != SignatureCheck::Ok || h.sign.size() == 64, "a signature of the wrong length");
  return 0;
}
