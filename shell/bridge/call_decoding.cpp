/*
 * Turns the text a page sends into checked values before a command sees it. A script message goes
 * through decode_script_message, which reports bad input through well_formed instead of throwing,
 * and leaves the arguments as text in body. decode_arguments parses such a body and throws on bad
 * input. Both share parse_bounded, so nesting is limited the same way on either path.
 */
#include "bridge/call_decoding.h"

#include "bridge/command.h"

#include <cerrno>
#include <glib.h>

namespace shell::bridge {

namespace {

// Parses JSON, noting whether it nests more than `limit` objects and arrays
// inside each other; the parts below the limit are dropped.
nlohmann::json parse_bounded(std::string_view text, int limit, bool& too_deep, bool allow_exceptions) {
  using event = nlohmann::json::parse_event_t;
  too_deep = false;
  auto check = [&](int depth, event e, nlohmann::json&) {
    // The outermost container arrives at depth 0, so a limit of 64 keeps depths 0 to 63 and the
    // 65th nested container sets the flag.
    if ((e != event::object_start && e != event::array_start) || depth < limit) return true;
    too_deep = true;
    return false;
  };
  return nlohmann::json::parse(text, check, allow_exceptions);
}

} // namespace

std::optional<std::uint32_t> parse_callback_id(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  // Overflow is told apart from a valid result through errno, so it must be cleared first. The
  // next test also refuses "12x", where `end` stops at the x, and "0", which ScriptMessage uses
  // for a missing number.
  errno = 0;
  const unsigned long long v = g_ascii_strtoull(text, &end, 10);
  if (errno || *end || v == 0 || v > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ScriptMessage decode_script_message(std::string_view text) {
  ScriptMessage out;
  bool too_deep = false;
  // The message object wraps the arguments, hence one level more than decode_arguments allows.
  // With exceptions off, broken JSON yields a value that is not an object and the default message
  // is returned.
  const nlohmann::json message = parse_bounded(text, max_argument_depth + 1, too_deep, false);
  if (!message.is_object()) return out;
  auto id_of = [&](const char* name) -> std::uint32_t {
    auto it = message.find(name);
    return it != message.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 &&
                   it->get<std::int64_t>() <= 0xffffffffll
               ? static_cast<std::uint32_t>(it->get<std::int64_t>())
               : 0;
  };
  // Read before the checks below, so a message refused by them still carries its callback numbers.
  out.ok = id_of("ok");
  out.err = id_of("err");
  auto cmd = message.find("cmd");
  if (too_deep || cmd == message.end() || !cmd->is_string()) return out;
  if (auto it = message.find("key"); it != message.end() && it->is_string()) out.key = it->get<std::string>();
  out.command = cmd->get<std::string>();
  auto raw = message.find("raw");
  out.raw = raw != message.end() && raw->is_boolean() && raw->get<bool>();
  static const nlohmann::json no_args = nlohmann::json::object();
  auto args_at = message.find("args");
  const nlohmann::json& args = args_at != message.end() ? *args_at : no_args;
  // Raw arguments are an array of byte values: [72,105] becomes "Hi". One element outside 0 to 255
  // empties the body and leaves the message malformed, as does a missing array.
  if (out.raw) {
    if (!args.is_array()) return out;
    out.body.reserve(args.size());
    for (const auto& b : args) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
        out.body.clear();
        return out;
      }
      out.body.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
  } else {
    out.body = json_text(args);
  }
  out.well_formed = true;
  return out;
}

nlohmann::json decode_arguments(std::string_view body) {
  if (body.empty()) return nlohmann::json::object();
  bool too_deep = false;
  // Exceptions are on here, so a syntax error reaches the caller as the JSON library's own
  // exception.
  nlohmann::json args = parse_bounded(body, max_argument_depth, too_deep, true);
  if (too_deep) throw CommandError("the arguments are nested too deeply");
  if (!args.is_object()) throw CommandError("the arguments must be a JSON object");
  return args;
}

} // namespace shell::bridge
