// Bridge commands: what a host service registers, and what a command gets
// when the page calls it.
#pragma once

#include "bridge/permission_table.h"
#include "bridge/resource_table.h"

#include <cstdint>
#include <functional>
#include <glib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace shell::bridge {

// Thrown by a command to reject the call; the page's promise rejects with what().
class CommandError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A command's answer: JSON (application/json), text (text/plain) or raw bytes
// (application/octet-stream).
struct Reply {
  enum class Kind { json, text, bytes };
  Kind kind = Kind::json;
  nlohmann::json json;  // Kind::json
  std::string data;     // Kind::text, Kind::bytes

  static Reply none() { return {}; }
  static Reply of_json(nlohmann::json j) { return {Kind::json, std::move(j), {}}; }
  static Reply of_text(std::string s) { return {Kind::text, nullptr, std::move(s)}; }
  static Reply of_bytes(std::string b) { return {Kind::bytes, nullptr, std::move(b)}; }
};

// A stream of messages to a page-side BridgeChannel: {index, message} for
// each message, then {index, end: true}. Any thread.
class Channel {
public:
  virtual ~Channel() = default;
  virtual void send(nlohmann::json message) = 0;
  virtual void end() = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the JSON arguments
  std::string raw;                                 // the body, when sent as raw bytes
  bool raw_body = false;
  std::shared_ptr<ResourceTable> resources;  // the calling view's handles
  ScopeEntries scope;                        // values this call may act on
  std::string window_label;
  std::string page_origin;  // the shell's own page origin (the caller's, as checked)
  // Opens the channel named by a "__CHANNEL__:N" argument.
  std::function<std::shared_ptr<Channel>(std::uint32_t callback_id)> open_channel;
};

enum class RunOn { worker, main };

struct Command {
  std::string name;
  // Runs on a worker thread (may block) or, for RunOn::main, on the main
  // thread (must not block). Throws CommandError to reject.
  std::function<Reply(Invocation&)> run;
  RunOn run_on = RunOn::worker;
  int priority = G_PRIORITY_DEFAULT;  // order among waiting worker tasks
  // Test-only: callable without a permission grant, but only from a view
  // that is driven by automation (the test variant under WebDriver).
  bool diagnostic = false;
};

// Main thread, during start-up (services register in their start-up hooks).
void register_command(Command command);
const Command* find_command(std::string_view name);

// Argument helpers. Each throws CommandError naming the bad argument.
const nlohmann::json& required_arg(const Invocation& call, std::string_view name);
const nlohmann::json* optional_arg(const Invocation& call, std::string_view name);  // null when absent or null
std::string string_arg(const Invocation& call, std::string_view name);
std::optional<std::string> optional_string_arg(const Invocation& call, std::string_view name);
std::optional<std::int64_t> optional_int_arg(const Invocation& call, std::string_view name);
ResourceId rid_arg(const Invocation& call, std::string_view name = "rid");
std::shared_ptr<Channel> channel_arg(const Invocation& call, std::string_view name);

// "__CHANNEL__:123" -> 123.
std::optional<std::uint32_t> parse_channel_ref(std::string_view text);

} // namespace shell::bridge
