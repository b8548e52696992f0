/*
 * Decides device requests through a policy function passed in by the caller, so the order of
 * questions is separate from the answers.
 */
#include "app/device_permissions.h"

namespace shell {

PermissionAnswer device_permission_policy(DeviceKind kind) {
  switch (kind) {
  case DeviceKind::microphone:
  case DeviceKind::camera:
    return PermissionAnswer::allow;
  default:
    return PermissionAnswer::no_decision;
  }
}

PermissionAnswer resolve_media_capture(bool audio, bool video, DevicePolicy policy) {
  if (!audio && !video) return policy(DeviceKind::display_capture);
  PermissionAnswer answer = PermissionAnswer::no_decision;
  if (audio) {
    answer = policy(DeviceKind::microphone);
    // A refused microphone refuses the whole request, and the camera is not asked about.
    if (answer == PermissionAnswer::deny) return answer;
  }
  if (video) answer = policy(DeviceKind::camera);
  return answer;
}

} // namespace shell
