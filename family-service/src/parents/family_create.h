// Creating a family, from the parents' page ("创建家庭") or the terminal
// (pavoli-family-service family add): the same form fields, the same checks.
#pragma once

#include "store/store.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace fs {

struct NewFamily {
  std::optional<std::int64_t> familyId;  // empty when the form was refused
  std::string passcode;                  // the digits, known only now (a random one when none was given)
  std::string error;
};

// Fields as on the family settings form (nickname, passcode, dailyPlayMinutes,
// screenDistanceEnabled, screenDistanceApp/Pad/Pc, snapshotEnabled, snapshotMaxPerEvent).
NewFamily createFamilyFromForm(Store& store, const std::map<std::string, std::string>& form,
                               const std::function<std::string(const std::string&)>& hashPasscode);

// The create form for the parents' page.
std::string renderCreateFamilyForm(const std::string& csrf, const std::string& error);

} // namespace fs
