/*
 * Keeps the process-wide table of commands by name and gives command code typed access to a call's
 * arguments. The readers build on one another: optional_arg looks a value up, required_arg insists
 * on it, and the typed ones check its kind before converting. A missing or unsuitable value ends
 * in a CommandError that names the argument.
 */
#include "bridge/command.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace shell::bridge {

namespace {

using Registry = std::map<std::string, Command, std::less<>>;

Registry& registry() {
  // Never destroyed: worker threads may still look commands up while the process exits.
  static Registry* r = new Registry;
  return *r;
}

std::string bad(std::string_view name, std::string_view expected) {
  return "invalid argument `" + std::string(name) + "`: expected " + std::string(expected);
}

} // namespace

void register_command(Command command) {
  // Copied out first because `command` is moved from in the next statement. Registering a name
  // again replaces the earlier command.
  std::string name = command.name;
  registry().insert_or_assign(std::move(name), std::move(command));
}

// The pointer refers into the map, whose elements stay in place when others are added. Nothing
// here locks the map, so registration must not overlap lookups on other threads.
const Command* find_command(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

// A JSON null counts as absent, so required_arg reports it as missing. The pointer refers into
// call.args and must not outlive it.
const nlohmann::json* optional_arg(const Invocation& call, std::string_view name) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(name);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& required_arg(const Invocation& call, std::string_view name) {
  const nlohmann::json* v = optional_arg(call, name);
  if (!v) throw CommandError("missing argument `" + std::string(name) + "`");
  return *v;
}

std::string string_arg(const Invocation& call, std::string_view name) {
  const nlohmann::json& v = required_arg(call, name);
  if (!v.is_string()) throw CommandError(bad(name, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> optional_string_arg(const Invocation& call, std::string_view name) {
  const nlohmann::json* v = optional_arg(call, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw CommandError(bad(name, "a string"));
  return v->get<std::string>();
}

std::optional<std::int64_t> optional_int_arg(const Invocation& call, std::string_view name) {
  const nlohmann::json* v = optional_arg(call, name);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    // A page may send a whole number as 3.0, which is accepted, while 3.5 is refused. The bounds
    // lie inside the range where doubles hold integers exactly, just under 2^53.
    const double d = v->get<double>();
    // The range first: converting a double outside it is undefined.
    if (d > -9.0e15 && d < 9.0e15 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  }
  throw CommandError(bad(name, "an integer"));
}

ResourceId rid_arg(const Invocation& call, std::string_view name) {
  const nlohmann::json& v = required_arg(call, name);
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
      v.get<std::int64_t>() <= std::numeric_limits<ResourceId>::max())
    return static_cast<ResourceId>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range tests come first so that the cast is defined. Casting back then catches fractions:
    // 2.5 becomes 2, which differs.
    if (d >= 0 && d <= std::numeric_limits<ResourceId>::max() && d == static_cast<double>(static_cast<ResourceId>(d)))
      return static_cast<ResourceId>(d);
  }
  throw CommandError(bad(name, "a resource handle"));
}

// "__CHANNEL__:7" gives 7. The bare prefix, "__CHANNEL__:7x" and numbers beyond 32 bits give
// nothing.
std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

std::shared_ptr<Channel> channel_arg(const Invocation& call, std::string_view name) {
  const nlohmann::json& v = required_arg(call, name);
  std::optional<std::uint32_t> id = v.is_string() ? parse_channel_ref(v.get<std::string>()) : std::nullopt;
  // A call that has no way to open channels gets the same error as a malformed reference, and the
  // test keeps an empty open_channel from being invoked.
  if (!id || !call.open_channel) throw CommandError(bad(name, "a channel"));
  return call.open_channel(*id);
}

} // namespace shell::bridge
