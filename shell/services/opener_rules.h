// The link opener's rules for revealing a local file: which paths are
// accepted, and what is handed to the desktop's file manager.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace shell::opener {

class OpenerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What opener.revealItemInDir shows: the item itself (for the file manager's
// ShowItems) and the folder holding it (opened when there is no such file manager).
struct RevealTarget {
  std::string item_uri;
  std::string folder_uri;
};

// Checks the `path` argument: a non-empty absolute path of something that
// exists. Dot segments and repeated slashes are removed. Throws OpenerError
// with the page's error text, naming the argument.
RevealTarget reveal_target(const std::string& path);

// The freedesktop file manager interface on the session bus.
inline constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
inline constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";
inline constexpr const char* file_manager_interface = "org.freedesktop.FileManager1";

// Asks the file manager to show the item (ShowItems); when there is no session
// bus or no file manager answers, calls `fallback` instead. Returns at once; the
// outcome arrives on the main context's loop.
void show_in_file_manager(RevealTarget target, std::function<void(const RevealTarget&)> fallback);

} // namespace shell::opener
