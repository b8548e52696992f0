// The answer the shell gives when the page asks for a device permission.
#pragma once

namespace shell {

enum class DeviceKind { microphone, camera, display_capture, geolocation, notifications, pointer_lock, other };

// no_decision leaves the request to the web view's default handling, which
// does not grant it.
enum class PermissionAnswer { allow, deny, no_decision };

using DevicePolicy = PermissionAnswer (*)(DeviceKind);

// Camera and microphone are granted without a prompt; nothing else is decided.
PermissionAnswer device_permission_policy(DeviceKind kind);

// A media-capture request, resolved device by device: the microphone first
// (a denial ends it), then the camera, whose answer decides. A request for
// neither is a screen-capture request.
PermissionAnswer resolve_media_capture(bool audio, bool video, DevicePolicy policy);

} // namespace shell
