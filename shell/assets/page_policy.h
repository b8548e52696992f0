// The page's content security policy.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The base policy: directives and sources in the order they are sent.
struct PagePolicy {
  std::vector<CspDirective> directives;
};

// The deployment's hosts, as host[:port] authorities.
struct DeploymentHosts {
  std::string api;                     // the family service
  std::string media;                   // media files
  std::string storage_download;        // object storage, downloads
  std::string storage_upload;          // object storage, main upload endpoint
  std::string storage_upload_region2;  // object storage, region-two upload endpoint
};

// The build settings' hosts. A value given as a URL is reduced to its authority.
DeploymentHosts deployment_hosts_from_build();
std::string host_authority(std::string_view host_or_url);

// Whether an authority (host[:port]) names this machine: localhost, 127.0.0.0/8 or [::1].
bool is_loopback_authority(std::string_view authority);
// The object storage's upload origin: http on loopback (the local family
// service), https anywhere else.
std::string upload_origin(std::string_view authority);

PagePolicy page_policy(const DeploymentHosts& hosts);
// Development builds: also reachable from an Android emulator's host alias.
PagePolicy development_policy(const DeploymentHosts& hosts);
// The policy this build sends, from its build settings (the development one in development builds).
PagePolicy build_page_policy();

// What one served HTML file adds to the base policy.
struct PolicyAdditions {
  std::vector<std::string> script_nonces;
  std::vector<std::string> style_nonces;
  std::span<const std::string_view> global_script_hashes;
  std::span<const std::string_view> inline_script_hashes;
};

// Directives separated by "; ", sources by one space.
std::string serialise_policy(const PagePolicy& policy);

// Adds the nonces and hashes (script-src: nonces, global hashes, inline hashes;
// style-src: nonces); a directive that received anything also gets 'self'.
PagePolicy with_additions(PagePolicy policy, const PolicyAdditions& additions);

inline std::string response_policy(const PagePolicy& base, const PolicyAdditions& additions) {
  return serialise_policy(with_additions(base, additions));
}

} // namespace shell
