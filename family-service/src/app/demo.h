// Demo content: a demo family and generated media (video series as MP4 and
// one as HLS, audio albums, covers, PDF picture books), made once per data
// directory with ffmpeg and cairo.
#pragma once

#include "app/data_paths.h"
#include "store/store.h"

#include <functional>
#include <optional>
#include <string>

namespace fs {

// Generates the demo media and records unless the data directory already has
// them. Returns false with a message on failure (nothing is recorded then).
bool ensureDemoContent(Store& store, const DataPaths& paths, const std::function<std::string(const std::string&)>& hashPasscode,
                       std::string& error);

// While the demo family still has a demo passcode (a parent has not chosen
// one), gives it a fresh random one and returns it; passcodes are only kept
// hashed, so this is the only moment the digits are known.
std::optional<std::string> refreshDemoPasscode(Store& store,
                                               const std::function<std::string(const std::string&)>& hashPasscode);

// Random six-digit passcode (first digit not 0).
std::string randomPasscode();

} // namespace fs
