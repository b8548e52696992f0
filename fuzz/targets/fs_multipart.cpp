// The snapshot upload form (multipart/form-data).
#include "fuzz_input.h"
#include "http/http_rules.h"

using namespace fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Field 0: the Content-Type header ("-" for none). Field 1: the body.
  const auto f = fuzz::fields(data, size, 2);
  const std::string type(f[0]);
  const std::string body(f[1]);
  // The header goes in as a C string, so a type with a NUL byte inside ends there; "-" becomes a
  // null pointer, the case of a request without the header.
  const UploadFormResult r = parseUploadForm(type == "-" ? nullptr : type.c_str(), body);
  if (r.form) {
    // The file is a piece of the body, so it cannot be longer.
    fuzz::check(r.form->file.size() <= f[1].size(), "a file part longer than the body");
    fuzz::check(r.form->token.size() <= f[1].size() && r.form->key.size() <= f[1].size(), "a field longer than the body");
  } else {
    fuzz::check(!r.error.empty(), "a refused form without a reason");
  }
  (void)looksLikeJpeg(r.form ? std::string_view(r.form->file) : f[1]);
  return 0;
}
