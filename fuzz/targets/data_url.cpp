// data: URLs as the HTTP service decodes them.
#include "fuzz_input.h"
#include "services/http_rules.h"

using namespace shell::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::text(data, size);
  try {
    const DataUrl d = decode_data_url(url);
    // Percent escapes turn three characters into one byte and Base64 turns four into at most
    // three, so decoding cannot make the text longer.
    fuzz::check(d.body.size() <= url.size(), "a data: URL decoded to more bytes than it holds");
  } catch (const RequestError&) {
  }
  return 0;
}
