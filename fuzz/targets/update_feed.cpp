// The update feed's release object, the download it names, and versions.
#include "fuzz_input.h"
#include "services/update_rules.h"

using namespace shell::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Field 0: the feed's body. Fields 1 and 2: two version texts. Field 3: a feed URL template.
  const auto f = fuzz::fields(data, size, 4);
  try {
    const Release release = parse_release(f[0]);
    fuzz::check(parse_semver(release.version).has_value(), "a release whose version does not parse");
    for (BundleType kind : {BundleType::none, BundleType::deb, BundleType::rpm, BundleType::appimage}) {
      // The inner try keeps a refusal for one bundle type from skipping the types after it.
      try {
        const Download d = pick_download(release, "linux-x86_64", kind);
        (void)d;
      } catch (const UpdateError&) {
      }
    }
  } catch (const UpdateError&) {
  }
  const auto a = parse_semver(f[1]);
  const auto b = parse_semver(f[2]);
  if (a) {
    fuzz::check(compare_semver(*a, *a) == 0, "a version differs from itself");
    fuzz::check(!should_offer(*a, *a, false), "a version offered over itself");
  }
  if (a && b) {
    const int ab = compare_semver(*a, *b);
    // The two results must be exact negatives, not merely of opposite sign: 1 one way calls for -1
    // the other way.
    fuzz::check(ab == -compare_semver(*b, *a), "version order is not antisymmetric");
    // The first argument is the candidate and the second the version in use: 1.2.0 is offered over
    // 1.1.0, but not the other way round.
    fuzz::check(should_offer(*a, *b, false) == (ab > 0), "an offer that is not a newer version");
  }
  (void)parse_bundle_type(f[1]);
  const std::string url = feed_url(f[3], f[1], f[2], "0.1.31", "deb");
  // A placeholder in the result is excused when the template had none, or when f[1], which is
  // itself passed in as a value, brought the text along.
  fuzz::check(url.find("{{target}}") == std::string::npos || f[3].find("{{target}}") == std::string_view::npos ||
                  f[1].find("{{target}}") != std::string_view::npos,
              "a {{target}} placeholder left in the feed URL");
  return 0;
}
