// What the service (and its terminal commands) set up before they start: the
// data folder, its secret, and the certificate for https.
#pragma once

#include "app/data_paths.h"
#include "app/settings.h"
#include "http/listen_plan.h"
#include "http/tls_identity.h"

#include <optional>
#include <string>
#include <vector>

namespace fs {

// The data folder must exist (or be creatable) and be writable; its sub-folders are made.
bool prepareDataDir(const DataPaths& paths, std::string& error);

// The key under which passcodes are hashed and secrets sealed; made once per data folder.
bool loadPasscodeKey(const std::string& path, std::string& key, std::string& error);

// The deployment's certificate when the settings name one; otherwise the data
// folder's self-signed one (tls/cert.pem, tls/key.pem), made for the listeners'
// addresses and the host name when missing.
std::optional<TlsIdentity> serviceTlsIdentity(const Settings& settings, const DataPaths& paths,
                                              const std::vector<Listener>& listeners, std::string& error);

} // namespace fs
