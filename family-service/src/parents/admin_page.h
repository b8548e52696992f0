// The parents' page "/admin/parent/families": rendering and form checking.
#pragma once

#include "store/store.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs {

// HTML-escapes text for element content and quoted attribute values.
std::string htmlEscape(const std::string& text);
// The hidden field that carries a page's form token.
std::string formTokenField(const std::string& token);
// A number as it reads best (no trailing zeros).
std::string numberText(double v);

struct FamilyFormResult {
  std::optional<FamilySettings> settings;
  std::optional<std::string> newPasscode;  // set when the parent typed one
  std::string error;                       // set when settings is empty
};

// Checks a submitted family form (fields named like the Family record:
// nickname, dailyPlayMinutes, screenDistanceEnabled, screenDistanceApp,
// screenDistancePad, screenDistancePc, snapshotEnabled, snapshotMaxPerEvent,
// plus passcode). Check boxes are "on" when present.
FamilyFormResult parseFamilyForm(const std::map<std::string, std::string>& form);

// A passcode a parent may set: 4 to 8 ASCII digits.
bool isValidPasscode(const std::string& passcode);

struct AdminPageData {
  std::vector<Family> families;
  std::vector<ActivityEntry> activity;
  std::vector<Snapshot> snapshots;
  std::vector<DeviceCalibration> calibrations;  // every device that reported, any family
  std::string csrfToken;
  std::string notice;  // shown in green
  std::string error;   // shown in red
  std::optional<std::int64_t> errorFamily;
};

std::string renderAdminPage(const AdminPageData& data);

// One device's line in its family's "护眼距离校准" list: "已校准（date，device class，who）" or "未校准".
std::string calibrationLine(const DeviceCalibration& c);

// Local time text of a millisecond timestamp, "YYYY-MM-DD HH:MM:SS".
std::string formatTime(std::int64_t ms);

} // namespace fs
