// The shell's URI schemes and the origins derived from them.
#pragma once

namespace shell::schemes {

// The page is served from this scheme on host "localhost".
inline constexpr const char* page = "pavoli";
inline constexpr const char* page_origin = "pavoli://localhost";

// The command bridge: its own scheme, and the same bridge on its localhost sub-host.
inline constexpr const char* bridge = "pavoli-ipc";
inline constexpr const char* bridge_origin = "pavoli-ipc://localhost";
inline constexpr const char* bridge_http_origin = "http://pavoli-ipc.localhost";

// Files from the user's disk, limited to the local-file scope.
inline constexpr const char* local_file = "pavoli-file";
inline constexpr const char* local_file_origin = "pavoli-file://localhost";
inline constexpr const char* local_file_http_origin = "http://pavoli-file.localhost";
inline constexpr const char* local_file_https_origin = "https://pavoli-file.localhost";

// Development builds load the page from the Vite dev server instead.
inline constexpr const char* development_url = "http://localhost:1420";

} // namespace shell::schemes
