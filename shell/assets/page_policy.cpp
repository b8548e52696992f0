/*
 * Builds the page's Content Security Policy as a list of directives and turns it into header text.
 * Host settings are reduced to bare authorities, then combined with fixed local sources; the
 * product and development policies share one builder and differ only in extra connect sources.
 * Nonces and hashes can be added to a copy of a policy before it is serialised.
 */
#include "assets/page_policy.h"

#include "build_config.h"
#include "app/glib_ptr.h"
#include "assets/schemes.h"

#include <gio/gio.h>

#include <algorithm>

namespace shell {

namespace {

constexpr const char* android_emulator_host = "10.0.2.2";

// The local-file scheme under its three origins; images, media and connections share this list.
std::vector<std::string> local_file_sources() {
  return {schemes::local_file_origin, schemes::local_file_http_origin, schemes::local_file_https_origin};
}

// Appends the lists in argument order and keeps duplicates.
template <typename... Lists> std::vector<std::string> concat(Lists&&... lists) {
  std::vector<std::string> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

using Sources = std::vector<std::string>;

// A source for a deployment host; nothing when the build names no such host
// (a build with no service of its own).
Sources host_source(std::string_view scheme, const std::string& authority) {
  if (authority.empty()) return {};
  return {std::string(scheme) + "://" + authority};
}

PagePolicy make_policy(const DeploymentHosts& h, bool development) {
  const Sources api_https = host_source("https", h.api);
  const Sources media_http = host_source("http", h.media);
  const Sources download_http = host_source("http", h.storage_download);
  const Sources download_https = host_source("https", h.storage_download);
  // Upload hosts go only into connect-src. Each is tested for emptiness first, since upload_origin
  // would turn an empty host into just a scheme.
  const Sources uploads = concat(h.storage_upload_region2.empty() ? Sources{} : Sources{upload_origin(h.storage_upload_region2)},
                                 h.storage_upload.empty() ? Sources{} : Sources{upload_origin(h.storage_upload)});

  Sources connect = concat(
      Sources{"'self'"}, api_https, Sources{"blob:", schemes::bridge_origin, schemes::bridge_http_origin},
      local_file_sources(),
      Sources{"http://127.0.0.1:11435", "http://127.0.0.1:14201", "ws://127.0.0.1:1430",
              "http://localhost:1430", "ws://localhost:1430", "http://localhost:3000",
              "http://127.0.0.1:3000"},
      download_http, download_https, media_http);
  if (development) {
    // A std::string is needed because two string literals and a plain pointer cannot be joined
    // with "+".
    const std::string emu = android_emulator_host;
    connect.insert(connect.end(), {"http://" + emu + ":1420", "ws://" + emu + ":1420", "http://" + emu + ":3000"});
  }
  // Added after the development sources, so the upload origins end the list in both kinds of
  // policy.
  connect.insert(connect.end(), uploads.begin(), uploads.end());

  PagePolicy p;
  // The order here is the order in the serialised text.
  p.directives = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-eval'"}},
      {"worker-src", {"'self'", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", concat(Sources{"'self'"}, api_https, Sources{"data:", "blob:"}, local_file_sources(),
                         Sources{"http://127.0.0.1:14201"}, media_http, download_http, download_https)},
      {"media-src", concat(Sources{"'self'"}, api_https, Sources{"data:", "blob:"}, local_file_sources(),
                           media_http, download_http, download_https)},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", std::move(connect)},
  };
  return p;
}

} // namespace

std::string host_authority(std::string_view v) {
  if (auto scheme_end = v.find("://"); scheme_end != std::string_view::npos) v.remove_prefix(scheme_end + 3);
  if (auto path = v.find_first_of("/?#"); path != std::string_view::npos) v = v.substr(0, path);
  return std::string(v);
}

bool is_loopback_authority(std::string_view authority) {
  std::string host(authority);
  // An IPv6 address carries brackets because it contains colons itself: "[::1]:9000" gives "::1".
  // Without a closing bracket the answer is false.
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(1, end - 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  if (host == "localhost") return true;
  // Parses numeric addresses only and looks up no names. For any other host name the result is
  // null, so the answer is false.
  const auto address = GRef<GInetAddress>::adopt(g_inet_address_new_from_string(host.c_str()));
  return address && g_inet_address_get_is_loopback(address.get());
}

std::string upload_origin(std::string_view authority) {
  return (is_loopback_authority(authority) ? "http://" : "https://") + std::string(authority);
}

DeploymentHosts deployment_hosts_from_build() {
  return {host_authority(PAVOLI_API_HOST), host_authority(PAVOLI_MEDIA_HOST),
          host_authority(PAVOLI_STORAGE_DOWNLOAD_HOST), host_authority(PAVOLI_STORAGE_UPLOAD_HOST),
          host_authority(PAVOLI_STORAGE_UPLOAD_HOST_REGION2)};
}

PagePolicy page_policy(const DeploymentHosts& hosts) { return make_policy(hosts, false); }
PagePolicy development_policy(const DeploymentHosts& hosts) { return make_policy(hosts, true); }

// The same compile-time switch as in build_shell_context picks the policy.
PagePolicy build_page_policy() {
#ifdef PAVOLI_DEVELOPMENT
  return development_policy(deployment_hosts_from_build());
#else
  return page_policy(deployment_hosts_from_build());
#endif
}

// Directives are joined with "; " and sources with spaces, as in "default-src 'self'; script-src
// 'self' 'unsafe-eval'". There is no trailing separator.
std::string serialise_policy(const PagePolicy& policy) {
  std::string out;
  for (const auto& d : policy.directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Works on its own copy of the policy, so the caller's original stays as it was.
PagePolicy with_additions(PagePolicy policy, const PolicyAdditions& add) {
  auto add_to = [&policy](std::string_view name, const std::vector<std::string>& sources) {
    // With nothing to add, a missing directive must stay missing: creating it would end its
    // fallback to default-src.
    if (sources.empty()) return;
    auto it = std::find_if(policy.directives.begin(), policy.directives.end(),
                           [&](const CspDirective& d) { return d.name == name; });
    // insert may move the vector's elements, so the iterator it returns replaces the old one.
    if (it == policy.directives.end()) it = policy.directives.insert(policy.directives.end(), {std::string(name), {}});
    it->sources.insert(it->sources.end(), sources.begin(), sources.end());
    // A directive created here replaces default-src for its kind, so without 'self' the page's own
    // files would be blocked.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.push_back("'self'");
  };

  std::vector<std::string> script;
  for (const auto& n : add.script_nonces) script.push_back("'nonce-" + n + "'");
  // Nonces are wrapped in quotes above, while hashes are added exactly as given and must already
  // be complete sources.
  script.insert(script.end(), add.global_script_hashes.begin(), add.global_script_hashes.end());
  script.insert(script.end(), add.inline_script_hashes.begin(), add.inline_script_hashes.end());
  std::vector<std::string> style;
  for (const auto& n : add.style_nonces) style.push_back("'nonce-" + n + "'");

  add_to("script-src", script);
  add_to("style-src", style);
  return policy;
}

} // namespace shell
