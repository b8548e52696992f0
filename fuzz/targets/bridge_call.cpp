// A bridge call as the page can send it: a script message (or a scheme call's
// headers and body) decoded and checked as the bridge does, then the argument
// readers every command uses.
#include "bridge/call_checks.h"
#include "bridge/call_decoding.h"
#include "bridge/call_parts.h"
#include "bridge/command.h"
#include "bridge/permission_table.h"
#include "fuzz_input.h"

#include <algorithm>
#include <map>

using namespace shell::bridge;

namespace {

constexpr std::string_view key = "0123456789abcdef0123456789abcdef";
constexpr std::string_view page_origin = "pavoli://localhost";

void read_arguments(const nlohmann::json& args) {
  Invocation call;
  call.args = args;
  call.open_channel = [](std::uint32_t) -> std::shared_ptr<Channel> { return nullptr; };
  for (const char* name : {"rid", "url", "code", "seq", "payload", "onEvent", "timeout", "clientConfig"}) {
    auto guarded = [&](auto&& read) {
      try {
        read();
      } catch (const CommandError&) {
      }
    };
    guarded([&] { (void)optional_arg(call, name); });
    guarded([&] { (void)string_arg(call, name); });
    guarded([&] { (void)optional_string_arg(call, name); });
    guarded([&] { (void)optional_int_arg(call, name); });
    guarded([&] { (void)rid_arg(call, name); });
    guarded([&] { (void)channel_arg(call, name); });
  }
}

// Field 2 read as a page's calls in parts (4 bytes of id, index, count and
// length, then the part's data), against what the shell must join.
void send_parts(std::string_view ops) {
  PartedCalls parts({.calls = 3, .bytes = 64, .idle_us = 50});
  std::map<std::uint64_t, std::string> sent;  // what each call's accepted parts hold
  std::int64_t now = 0;
  while (ops.size() >= 4) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(ops[i]); };
    const std::uint64_t id = byte(0) % 4;
    const std::uint32_t count = 2 + byte(2) % 3;
    const Part part{byte(1) % count, count};
    const std::size_t length = std::min<std::size_t>(byte(3) % 40, ops.size() - 4);
    now += byte(3) % 7;
    std::string data(ops.substr(4, length));
    ops.remove_prefix(4 + length);
    const auto result = parts.add(id, part, data, now);
    switch (result.outcome) {
    case PartedCalls::Outcome::stored:
      if (part.index == 0) sent[id] = data;
      else sent[id] += data;
      break;
    case PartedCalls::Outcome::complete:
      fuzz::check(result.text == sent[id] + data, "a call's parts were not joined as sent");
      fuzz::check(result.text.size() <= 64, "a joined call over the limit");
      sent.erase(id);
      break;
    case PartedCalls::Outcome::refused:
      sent.erase(id);
      break;
    }
    fuzz::check(parts.size() <= 3, "more calls in parts than allowed");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PermissionTable table = main_permission_table();
  static const bool registered = [] {
    for (const auto& [name, grants] : table.allowed) register_command({name, [](Invocation&) { return Reply::none(); }});
    return true;
  }();
  (void)registered;

  const auto f = fuzz::fields(data, size, 3);
  // Field 0: a script message. Field 1: a scheme call's callback header. Field 2: a scheme call's body.
  const ScriptMessage message = decode_script_message(f[0]);
  if (message.well_formed) {
    const CallFacts facts{message.key, page_origin, "pavoli://localhost/index.html", message.command, "main", false};
    auto refusal = refuse_call(facts, {key, page_origin}, find_command(message.command), table);
    if (!refusal && !message.raw) {
      try {
        read_arguments(decode_arguments(message.body));
      } catch (const nlohmann::json::exception&) {
        fuzz::fail("a decoded script message's arguments did not parse again");
      } catch (const CommandError&) {
      }
    }
  }
  if (auto part = parse_part(f[1]))
    fuzz::check(part->index < part->count && part->count >= 2 && part->count <= max_parts, "a part header out of range");
  send_parts(f[2]);
  const std::string header(f[1]);
  if (auto id = parse_callback_id(header.c_str())) fuzz::check(*id != 0, "callback 0 accepted");
  try {
    read_arguments(decode_arguments(f[2]));
  } catch (const nlohmann::json::exception&) {
  } catch (const CommandError&) {
  }
  (void)parse_channel_ref(f[1]);
  (void)origin_of(f[1]);
  return 0;
}
