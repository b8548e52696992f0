// Decoding what the page sends over the bridge, as pure functions: the
// callback numbers of a scheme call, a script message, and a call's JSON
// arguments.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace shell::bridge {

// How many objects and arrays a call's arguments may nest inside each other
// (the arguments object itself included); deeper ones are refused.
inline constexpr int max_argument_depth = 64;

// A callback number as the Pavoli-Callback / Pavoli-Error headers carry it:
// decimal, 1 to 2^32 - 1. Nothing for anything else.
std::optional<std::uint32_t> parse_callback_id(const char* text);

// A script message: the JSON text {key, cmd, args, raw, ok, err}.
struct ScriptMessage {
  std::uint32_t ok = 0;   // 0 when missing or not a callback number
  std::uint32_t err = 0;
  bool well_formed = false;  // false: refuse as "malformed bridge message" (also when nested too deeply)
  std::optional<std::string> key;
  std::string command;
  bool raw = false;
  std::string body;  // JSON text of the arguments, or the raw bytes
};

ScriptMessage decode_script_message(std::string_view text);

// The arguments of a call from its JSON body ("" stands for none: an empty
// object). Throws nlohmann::json::exception for text that is not JSON and
// CommandError for JSON that is not an object or nests too deeply.
nlohmann::json decode_arguments(std::string_view body);

// JSON text for the page. Text that is not UTF-8 (a server's Latin-1 header,
// say) is carried with replacement characters rather than failing the answer.
std::string json_text(const nlohmann::json& value);

} // namespace shell::bridge
