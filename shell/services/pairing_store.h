// The pairing this shell keeps: one file in the shell's configuration folder,
// written atomically and readable by its owner only, and the record in force
// for this run (read by the page scheme, the HTTP service and the bridge).
#pragma once

#include "services/pairing_rules.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace shell::pairing_store {

inline constexpr const char* file_name = "pairing.json";

// Empty when the file is missing, unreadable or out of rule.
std::shared_ptr<const pairing_rules::PairingRecord> load(const std::filesystem::path& file);
// Atomic (a temporary file renamed over the old one), mode 0600; creates the folder (0700).
// Throws std::runtime_error when it cannot.
void save(const std::filesystem::path& file, const pairing_rules::PairingRecord& record);
// Removes the file; a missing file is no error.
void remove(const std::filesystem::path& file);

// The record in force (any thread).
std::shared_ptr<const pairing_rules::PairingRecord> current();
void set_current(std::shared_ptr<const pairing_rules::PairingRecord> record);

// Whether this build names a service of its own (its settings' base URL).
bool built_in_service();

// How the web view is told to accept the paired certificate for its host
// (set by the window, main thread); pin_in_view runs it on the main thread
// from any thread.
void set_view_pinner(std::function<void(const pairing_rules::PairingRecord&)> pinner);
void pin_in_view(std::shared_ptr<const pairing_rules::PairingRecord> record);

// The page policy in force: the build's, or the one built from the pairing in force.
PagePolicy current_page_policy(const PagePolicy& build_policy);

// For --print-page-policy: reads the stored pairing of this user and
// serialises the policy it puts in force (the build's without one).
std::string page_policy_in_force_text();

} // namespace shell::pairing_store
