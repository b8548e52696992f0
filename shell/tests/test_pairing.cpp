// Pairing rules: the addresses a parent may type, the origins a pairing may
// bring into the page policy, the stored record, and the policy built from it.
#include "services/pairing_rules.h"
#include "services/pairing_store.h"

#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace shell;
using namespace shell::pairing_rules;

TEST(PairingRules, ServiceAddresses) {
  struct Case {
    const char* typed;
    const char* origin;  // empty when refused
    // Compared only for refused rows, so accepted rows leave it empty. insecure_address is for a
    // well-formed plain http address off loopback; the other refusals in the table are
    // address_invalid.
    std::string_view error;
  };
  const Case cases[] = {
      {"https://192.168.1.5:8787", "https://192.168.1.5:8787", {}},
      {"  https://192.168.1.5:8787/  ", "https://192.168.1.5:8787", {}},
      {"192.168.1.5:8787", "https://192.168.1.5:8787", {}},
      {"192.168.1.5", "https://192.168.1.5:8787", {}},
      {"HTTPS://NAS.Local:9000", "https://nas.local:9000", {}},
      {"https://[fe80::1]:8787", "https://[fe80::1]:8787", {}},
      {"127.0.0.1:8787", "http://127.0.0.1:8787", {}},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787", {}},
      {"http://localhost:8787", "http://localhost:8787", {}},
      {"http://[::1]:8787", "http://[::1]:8787", {}},
      {"http://192.168.1.5:8787", "", insecure_address},
      {"http://nas.local", "", insecure_address},
      {"", "", address_invalid},
      {"ftp://192.168.1.5", "", address_invalid},
      {"https://192.168.1.5:8787/admin", "", address_invalid},
      {"https://192.168.1.5:8787?x=1", "", address_invalid},
      {"https://user@192.168.1.5", "", address_invalid},
      {"https://*.local", "", address_invalid},
      {"https://192.168.1.5:0", "", address_invalid},
      {"https://192.168.1.5:65536", "", address_invalid},
      {"https://192.168.1.5:87a", "", address_invalid},
      {"https://bad host", "", address_invalid},
      {"https://-nas.local", "", address_invalid},
      {"https://[not-v6]:8787", "", address_invalid},
      {"'self'", "", address_invalid},
      {"https://a.test; script-src *", "", address_invalid},
  };
  for (const auto& c : cases) {
    const AddressCheck check = check_service_address(c.typed);
    if (*c.origin) {
      // ASSERT rather than EXPECT, because the next line dereferences the origin and must not run
      // when there is none.
      ASSERT_TRUE(check.origin) << c.typed << " " << check.error;
      EXPECT_EQ(check.origin->text(), c.origin) << c.typed;
    } else {
      EXPECT_FALSE(check.origin) << c.typed;
      EXPECT_EQ(check.error, c.error) << c.typed;
    }
  }
}

TEST(PairingRules, OriginsForThePolicy) {
  // A null second value marks text that must be refused. The trailing slash is the one difference
  // between input and output here.
  const std::pair<const char*, const char*> cases[] = {
      {"https://192.168.1.5:8787", "https://192.168.1.5:8787"},
      {"https://media.example.com", "https://media.example.com"},
      {"https://media.example.com/", "https://media.example.com"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"192.168.1.5:8787", nullptr},  // no scheme
      {"https://*", nullptr},
      {"*", nullptr},
      {"'unsafe-inline'", nullptr},
      {"data:", nullptr},
      {"blob:", nullptr},
      {"javascript://x", nullptr},
      {"wss://192.168.1.5", nullptr},
      {"https://a.test/path", nullptr},
      {"https://a.test 'unsafe-eval'", nullptr},
      {"https://a.test;default-src", nullptr},
      {"https://a.test,https://b.test", nullptr},
      {"https://a.test#x", nullptr},
      {"https://a%2etest", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    const auto o = parse_origin(text);
    if (expected) {
      ASSERT_TRUE(o) << text;
      EXPECT_EQ(o->text(), expected) << text;
    } else {
      EXPECT_FALSE(o) << text;
    }
  }
}

// A code is text of exactly six ASCII digits, not a number, so the leading zero of "012345"
// counts. The last bad value holds six full-width digits, which take 18 bytes in UTF-8 and must
// not pass as digits.
TEST(PairingRules, Codes) {
  EXPECT_TRUE(valid_code("012345"));
  for (const char* bad : {"", "12345", "1234567", "12345a", " 12345", "１２３４５６"}) EXPECT_FALSE(valid_code(bad)) << bad;
}

namespace {

// Both values are 64 lower-case hex digits but use different letters, so one cannot pass for the
// other in a comparison. For the device key the length is not enough: 64 times 'G' is refused
// below.
const std::string fp(64, 'a');
const std::string key(64, 'b');

// Builds a new object on each call, so a test can spoil one field without changing what the next
// test or loop round starts from.
nlohmann::json good_record() {
  return {{"serviceBaseUrl", "https://192.168.1.5:8787"},
          {"deviceId", "dev-1"},
          {"deviceKey", key},
          {"mediaOrigins", {"https://192.168.1.5:8787"}},
          {"uploadOrigins", {"https://192.168.1.5:8787", "https://up.example.com"}},
          {"certificateFingerprint", fp},
          {"certificatePem", "-----BEGIN CERTIFICATE-----\n..."},
          {"serviceName", "客厅"}};
}

} // namespace

TEST(PairingRules, RecordsAreCheckedWhenReadBack) {
  // The untouched record has to be accepted first; otherwise the refusals below could come from
  // some other field and would prove nothing.
  ASSERT_TRUE(record_from_json(good_record()));
  const std::pair<const char*, nlohmann::json> bad[] = {
      {"serviceBaseUrl", "http://192.168.1.5:8787"},  // plain http off loopback
      {"serviceBaseUrl", "https://192.168.1.5:8787/x"},
      {"serviceBaseUrl", 7},
      {"deviceId", ""},
      {"deviceId", "a b"},
      {"deviceKey", "short"},
      {"deviceKey", std::string(64, 'G')},
      {"certificateFingerprint", ""},  // https must be pinned
      {"mediaOrigins", {"https://*"}},
      {"mediaOrigins", {"'self'"}},
      {"uploadOrigins", {"http://192.168.1.9"}},
      {"uploadOrigins", "https://a.test"},
  };
  for (const auto& [field, value] : bad) {
    // One field of a fresh copy is replaced per round, so a refusal can be put down to that field
    // alone.
    auto j = good_record();
    j[field] = value;
    EXPECT_FALSE(record_from_json(j)) << field << " = " << value.dump();
  }
  // Loopback http carries no certificate, and may not claim one.
  auto loop = good_record();
  // The service address and the fingerprint have to agree: https needs a fingerprint, loopback
  // http needs an empty one. certificatePem stays in the record in both checks, so the fingerprint
  // alone turns acceptance into refusal.
  loop["serviceBaseUrl"] = "http://127.0.0.1:8787";
  loop["certificateFingerprint"] = "";
  EXPECT_TRUE(record_from_json(loop));
  loop["certificateFingerprint"] = fp;
  EXPECT_FALSE(record_from_json(loop));
  // JSON of the wrong shape must give an empty result too. An exception from the reader would fail
  // the test here.
  EXPECT_FALSE(record_from_json(nlohmann::json::array()));
}

TEST(PairingRules, StateForThePage) {
  // A null record means unpaired. The whole object is compared, so any further field in the
  // unpaired state would fail here.
  EXPECT_EQ(state_json(nullptr, true), (nlohmann::json{{"paired", false}, {"builtIn", true}}));
  const auto r = record_from_json(good_record());
  // Passes a pointer into the optional r, which therefore has to outlive the call.
  const auto s = state_json(&*r, false);
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["builtIn"], false);
  EXPECT_EQ(s["deviceKey"], key);
  EXPECT_EQ(s["serviceBaseUrl"], "https://192.168.1.5:8787");
  EXPECT_FALSE(s.contains("certificatePem"));
}

TEST(PairingRules, PolicyBuiltFromThePairing) {
  // A build with no service of its own: no deployment host enters its policy.
  const PagePolicy base = page_policy(DeploymentHosts{});
  const std::string base_text = serialise_policy(base);
  // Looks for a scheme followed directly by a space, which is what an empty host name would leave
  // behind between two sources.
  EXPECT_EQ(base_text.find("https:// "), std::string::npos) << base_text;
  EXPECT_EQ(base_text.find("http:// "), std::string::npos) << base_text;
  EXPECT_EQ(base_text.find("*"), std::string::npos) << base_text;

  auto r = *record_from_json(good_record());
  const PagePolicy paired = paired_page_policy(base, r);
  // Returns a copy of the named directive's sources. A missing directive gives an empty list, so a
  // count on it is 0 rather than a failure.
  auto sources = [&](std::string_view name) {
    for (const auto& d : paired.directives)
      if (d.name == name) return d.sources;
    return std::vector<std::string>{};
  };
  // Compares whole sources, so an origin that is merely part of a longer one is not counted.
  auto count = [](const std::vector<std::string>& v, std::string_view s) { return std::count(v.begin(), v.end(), s); };
  // For connect-src the same origin arrives three times, as service, media and upload origin, and
  // still has to appear once.
  for (const char* d : {"img-src", "media-src", "connect-src"})
    EXPECT_EQ(count(sources(d), "https://192.168.1.5:8787"), 1) << d;  // service and media origin, once
  // An upload origin is a place the page sends to, so it goes into connect-src and must stay out
  // of the image sources.
  EXPECT_EQ(count(sources("connect-src"), "https://up.example.com"), 1);
  EXPECT_EQ(count(sources("img-src"), "https://up.example.com"), 0);
  // A pairing must not widen where scripts may come from, so script-src and the default-src
  // fallback keep exactly their base sources.
  EXPECT_EQ(sources("script-src"), (std::vector<std::string>{"'self'", "'unsafe-eval'"}));
  EXPECT_EQ(sources("default-src"), (std::vector<std::string>{"'self'"}));

  // A record that slipped past the reader still brings nothing out of rule.
  r.media_origins = {"*", "https://a.test 'unsafe-inline'", "https://ok.test"};
  const std::string text = serialise_policy(paired_page_policy(base, r));
  EXPECT_EQ(text.find(" * "), std::string::npos);
  EXPECT_EQ(text.find("a.test"), std::string::npos);
  EXPECT_NE(text.find("https://ok.test"), std::string::npos);
}

TEST(PairingStore, SavedAtomicallyForItsOwnerOnly) {
  // A writable array, because g_mkdtemp replaces the X characters in place; afterwards tmpl holds
  // the real directory name.
  char tmpl[] = "/tmp/pavoli-pairing-XXXXXX";
  ASSERT_NE(g_mkdtemp(tmpl), nullptr);
  // This subdirectory does not exist yet, so load has to cope with a missing directory and save
  // has to create it.
  const std::filesystem::path dir = std::filesystem::path(tmpl) / "config";
  const auto file = dir / pairing_store::file_name;
  EXPECT_EQ(pairing_store::load(file), nullptr);

  const auto r = *record_from_json(good_record());
  pairing_store::save(file, r);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask removes the file type bits. The record holds the device key, so group and others must
  // get no access at all.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto back = pairing_store::load(file);
  ASSERT_TRUE(back);
  // Compared as JSON, which covers every field that is written to the file.
  EXPECT_EQ(record_to_json(*back), record_to_json(r));
  // Nothing else is left beside it (the temporary file was renamed).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // A file out of rule reads as no pairing.
  std::ofstream(file) << R"({"serviceBaseUrl":"http://192.168.1.5","deviceId":"x","deviceKey":"y"})";
  // The stream above is a temporary and is closed at the end of its statement, so load sees the
  // full text. That text is valid JSON, so the refusal comes from the record rules, here plain
  // http off loopback and a short key.
  EXPECT_EQ(pairing_store::load(file), nullptr);
  pairing_store::remove(file);
  EXPECT_FALSE(std::filesystem::exists(file));
  pairing_store::remove(file);  // already gone: no error
  std::filesystem::remove_all(tmpl);
}
