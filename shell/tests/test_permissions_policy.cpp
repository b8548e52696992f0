#include "app/device_permissions.h"

#include <gtest/gtest.h>

using shell::DeviceKind;
using shell::PermissionAnswer;

TEST(DevicePermissions, OnlyCameraAndMicrophoneAreGranted) {
  const std::pair<DeviceKind, PermissionAnswer> table[] = {
      {DeviceKind::microphone, PermissionAnswer::allow},
      {DeviceKind::camera, PermissionAnswer::allow},
      {DeviceKind::display_capture, PermissionAnswer::no_decision},
      {DeviceKind::geolocation, PermissionAnswer::no_decision},
      {DeviceKind::notifications, PermissionAnswer::no_decision},
      {DeviceKind::pointer_lock, PermissionAnswer::no_decision},
      {DeviceKind::other, PermissionAnswer::no_decision},
  };
  for (const auto& [kind, answer] : table)
    EXPECT_EQ(shell::device_permission_policy(kind), answer) << static_cast<int>(kind);
}

namespace {
// Policies that record what they were asked, to check the order of questions.
std::vector<DeviceKind> asked;
// Allows everything but the microphone, so a refusal in the result can come from that one
// question.
PermissionAnswer deny_microphone(DeviceKind k) {
  asked.push_back(k);
  return k == DeviceKind::microphone ? PermissionAnswer::deny : PermissionAnswer::allow;
}
PermissionAnswer deny_camera(DeviceKind k) {
  asked.push_back(k);
  return k == DeviceKind::camera ? PermissionAnswer::deny : PermissionAnswer::allow;
}
PermissionAnswer undecided_microphone(DeviceKind k) {
  asked.push_back(k);
  return k == DeviceKind::microphone ? PermissionAnswer::no_decision : PermissionAnswer::allow;
}
// Wraps the real policy, so its answers are tested together with the questions that led to them.
PermissionAnswer recording_default(DeviceKind k) {
  asked.push_back(k);
  return shell::device_permission_policy(k);
}
} // namespace

TEST(DevicePermissions, MediaCaptureIsResolvedDeviceByDevice) {
  struct Case {
    bool audio, video;
    shell::DevicePolicy policy;
    PermissionAnswer expected;
    // Compared in order. A request for neither audio nor video is asked as display_capture, which
    // the real policy leaves undecided.
    std::vector<DeviceKind> questions;
  } cases[] = {
      {true, true, recording_default, PermissionAnswer::allow, {DeviceKind::microphone, DeviceKind::camera}},
      {true, false, recording_default, PermissionAnswer::allow, {DeviceKind::microphone}},
      {false, true, recording_default, PermissionAnswer::allow, {DeviceKind::camera}},
      {false, false, recording_default, PermissionAnswer::no_decision, {DeviceKind::display_capture}},
      // A denied microphone ends the request before the camera is asked.
      {true, true, deny_microphone, PermissionAnswer::deny, {DeviceKind::microphone}},
      {true, true, deny_camera, PermissionAnswer::deny, {DeviceKind::microphone, DeviceKind::camera}},
      {false, true, deny_microphone, PermissionAnswer::allow, {DeviceKind::camera}},
      // Without a decision on the microphone the camera's answer decides.
      {true, true, undecided_microphone, PermissionAnswer::allow, {DeviceKind::microphone, DeviceKind::camera}},
      {true, false, undecided_microphone, PermissionAnswer::no_decision, {DeviceKind::microphone}},
  };
  for (const auto& c : cases) {
    // The list is shared by all rows; without this the questions of earlier rows would still be in
    // it.
    asked.clear();
    EXPECT_EQ(shell::resolve_media_capture(c.audio, c.video, c.policy), c.expected) << c.audio << c.video;
    // Has to follow the resolve call above, which fills the list.
    EXPECT_EQ(asked, c.questions) << c.audio << c.video;
  }
}
