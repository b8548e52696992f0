/*
 * Checks the content security policy of the page, from the host settings to the final text.
 * page_policy and development_policy build a list of directives from DeploymentHosts,
 * with_additions appends nonces and hashes, and serialise_policy writes the list as one string;
 * response_policy takes a policy and additions and gives the text directly. The comparisons are
 * exact, so the order of directives and sources counts as well as their presence.
 */
#include "assets/page_policy.h"

#include <gtest/gtest.h>

using namespace shell;

namespace {
const DeploymentHosts hosts{"api.pavoli.test", "media.pavoli.test:8080", "dl.pavoli.test", "up.store.test",
                            "up-z2.store.test"};

// Everything up to the upload hosts. connect-src comes last, so a source appended to this string
// lands in connect-src, and the tests below build their expected text that way.
const std::string base_policy =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-eval'; "
    "worker-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' https://api.pavoli.test data: blob: pavoli-file://localhost http://pavoli-file.localhost "
    "https://pavoli-file.localhost http://127.0.0.1:14201 http://media.pavoli.test:8080 http://dl.pavoli.test "
    "https://dl.pavoli.test; "
    "media-src 'self' https://api.pavoli.test data: blob: pavoli-file://localhost http://pavoli-file.localhost "
    "https://pavoli-file.localhost http://media.pavoli.test:8080 http://dl.pavoli.test https://dl.pavoli.test; "
    "font-src 'self' data:; "
    "connect-src 'self' https://api.pavoli.test blob: pavoli-ipc://localhost http://pavoli-ipc.localhost "
    "pavoli-file://localhost http://pavoli-file.localhost https://pavoli-file.localhost http://127.0.0.1:11435 "
    "http://127.0.0.1:14201 ws://127.0.0.1:1430 http://localhost:1430 ws://localhost:1430 http://localhost:3000 "
    "http://127.0.0.1:3000 http://dl.pavoli.test https://dl.pavoli.test http://media.pavoli.test:8080";
// The second region comes before the main upload host, and the leading space separates the two
// from the source in front.
const std::string uploads = " https://up-z2.store.test https://up.store.test";
} // namespace

TEST(PagePolicy, ExactTextForKnownHosts) {
  EXPECT_EQ(serialise_policy(page_policy(hosts)), base_policy + uploads);
}

TEST(PagePolicy, DevelopmentPolicyAddsTheEmulatorHostBeforeTheUploadHosts) {
  EXPECT_EQ(serialise_policy(development_policy(hosts)),
            base_policy + " http://10.0.2.2:1420 ws://10.0.2.2:1420 http://10.0.2.2:3000" + uploads);
}

TEST(PagePolicy, NoncesAndHashesGoInOrder) {
  const std::string_view global[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string_view inline_hashes[] = {"'sha256-III='"};
  // The additions are script nonces, style nonces and two lists of script hashes. Nonces are
  // passed bare and get wrapped, so "11" becomes 'nonce-11', whereas hashes arrive already quoted.
  const PagePolicy p = with_additions(page_policy(hosts), {{"11", "22"}, {"33"}, global, inline_hashes});
  // Confirms the position before the sources are read by index; a reordered policy fails here with
  // a clear name.
  ASSERT_EQ(p.directives[1].name, "script-src");
  EXPECT_EQ(p.directives[1].sources,
            (std::vector<std::string>{"'self'", "'unsafe-eval'", "'nonce-11'", "'nonce-22'", "'sha256-AAA='",
                                      "'sha256-BBB='", "'sha256-III='"}));
  ASSERT_EQ(p.directives[3].name, "style-src");
  EXPECT_EQ(p.directives[3].sources, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-33'"}));
  // Every other directive is untouched.
  const PagePolicy base = page_policy(hosts);
  // Indices 1 and 3 are script-src and style-src, the two that received additions.
  for (std::size_t i : {0u, 2u, 4u, 5u, 6u, 7u}) EXPECT_EQ(p.directives[i].sources, base.directives[i].sources);
}

TEST(PagePolicy, DirectiveThatReceivesSourcesGetsSelf) {
  // Neither directive lists 'self'. The one that receives a nonce gets 'self' appended after it,
  // and a missing style-src is created at the end. default-src keeps 'none' throughout.
  PagePolicy bare{{{"default-src", {"'none'"}}, {"script-src", {"'unsafe-eval'"}}}};
  EXPECT_EQ(response_policy(bare, {{"7"}, {}, {}, {}}),
            "default-src 'none'; script-src 'unsafe-eval' 'nonce-7' 'self'");
  EXPECT_EQ(response_policy(bare, {{}, {"8"}, {}, {}}),
            "default-src 'none'; script-src 'unsafe-eval'; style-src 'nonce-8' 'self'");
  // Nothing to add: the base policy as it is.
  EXPECT_EQ(response_policy(bare, {}), "default-src 'none'; script-src 'unsafe-eval'");
}

TEST(PagePolicy, HostSettingsAreReducedToTheirAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {"https://api.pavoli.test", "api.pavoli.test"},
      {"http://media.test:81/files/", "media.test:81"},
      {"up.store.test/", "up.store.test"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_authority(in), out) << in;
}

TEST(PagePolicy, BuildSettingsGiveEveryHostKind) {
  const DeploymentHosts h = deployment_hosts_from_build();
  // An empty host would leave a bare scheme in the policy.
  for (const auto* v : {&h.api, &h.media, &h.storage_download, &h.storage_upload, &h.storage_upload_region2}) {
    EXPECT_FALSE(v->empty());
    EXPECT_EQ(v->find("://"), std::string::npos);
  }
}

TEST(PagePolicy, UploadHostsAreHttpOnLoopbackAndHttpsElsewhere) {
  const struct {
    const char* authority;
    const char* origin;
  } cases[] = {
      {"127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"127.12.0.254", "http://127.12.0.254"},
      {"localhost:9000", "http://localhost:9000"},
      {"[::1]:8787", "http://[::1]:8787"},
      {"up.store.test", "https://up.store.test"},
      {"127.0.0.1.store.test", "https://127.0.0.1.store.test"},
      {"127.0.0", "https://127.0.0"},
      {"localhost.store.test:80", "https://localhost.store.test:80"},
      {"[::2]:8787", "https://[::2]:8787"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_origin(c.authority), c.origin) << c.authority;

  // A copy, so the shared hosts stay as they are for other tests. The loopback upload host turns
  // to http but keeps its place after the second region.
  DeploymentHosts local = hosts;
  local.storage_upload = "127.0.0.1:8787";
  EXPECT_EQ(serialise_policy(page_policy(local)), base_policy + " https://up-z2.store.test http://127.0.0.1:8787");
}
