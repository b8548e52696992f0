// The family service's JSON request bodies: the object reader and the readers
// of the passcode, the snapshot report and the activity.
#include "fuzz_input.h"
#include "api/json_bodies.h"

#include <cmath>

using namespace fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = parseJsonObject(fuzz::text(data, size));
  // A refused text ends the run here, since the three readers below take an already parsed object.
  if (!body) return 0;
  fuzz::check(body->is_object(), "a body that is not an object was accepted");
  (void)readPasscode(*body);
  const SnapshotReportResult report = readSnapshotReport(*body);
  if (report.body) {
    fuzz::check(!report.body->key.empty() && report.body->key.size() <= 200, "a report key out of bounds");
    // isfinite stands beside the range test so that NaN and infinity fail with the same message;
    // both ends, 0 and 10000, are within bounds.
    fuzz::check(std::isfinite(report.body->distanceCm) && report.body->distanceCm >= 0 &&
                    report.body->distanceCm <= 10000,
                "a distance out of bounds");
  } else {
    fuzz::check(!report.error.empty(), "a refused report without a reason");
  }
  const ActivityResult activity = readActivity(*body);
  if (activity.body) {
    // An absent id passes; a present one must be above zero, so 0 fails the check just as -1 does.
    fuzz::check(!activity.body->collectionId || *activity.body->collectionId > 0, "a collection id that is not positive");
    fuzz::check(!activity.body->episodeId || *activity.body->episodeId > 0, "an episode id that is not positive");
  }
  return 0;
}
