// A bridge call as the page can send it: a script message (or a scheme call's
// headers and body) decoded and checked as the bridge does, then the argument
// readers every command uses.
#include "bridge/call_checks.h"
#include "bridge/call_decoding.h"
#include "bridge/command.h"
#include "bridge/permission_table.h"
#include "fuzz_input.h"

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
  } else {
    fuzz::check(message.command.empty() && message.body.empty(), "a malformed message kept a command or body");
  }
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
