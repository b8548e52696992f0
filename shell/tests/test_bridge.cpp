/*
 * Exercises the path a page's call takes into the native bridge: text and parts are decoded, the
 * key, origin, command and permission are checked, then arguments and scopes are read. The pieces
 * are called directly, with no window or page, so a caller is just a value built in the test. Most
 * cases sit in tables and run in one loop, with the input streamed into the failure message. Tests
 * share helper functions but no state; within the resource and part tests, each step relies on
 * what earlier steps left behind.
 */
#include "assets/page_policy.h"
#include "assets/schemes.h"
#include "bridge/call_checks.h"
#include "bridge/call_decoding.h"
#include "bridge/call_parts.h"
#include "bridge/command.h"
#include "bridge/permission_table.h"
#include "bridge/resource_table.h"
#include "build_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>

namespace shell::scripts {
// A const at namespace scope has internal linkage unless declared extern, so the keyword is what
// ties this name to the injected script's definition.
extern const std::string_view bridge_inject_js;
}

using namespace shell::bridge;

TEST(Glob, MatchesStarsAndLiterals) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},           {"main", "main2", false},         {"main*", "main-2", true},
      {"*", "", true},                  {"http://*", "http://a/b?c", true}, {"http://*", "https://a", false},
      {"https://*:*", "https://a:8443/x", true}, {"https://*:*", "https://a/x", false},
      {"*.example.com/*", "a.b.example.com/p", true}, {"a*b*c", "abbbc", true}, {"a*b*c", "acb", false},
      {"mailto:*", "MAILTO:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

namespace {

// Builds one grant for each way of matching. The first list in a grant holds window label patterns
// and the second web-view label patterns. The last member links the grant to an entry in
// command_scopes by number, with nullopt for no such link.
PermissionTable small_table() {
  PermissionTable t;
  Grant main{{"main"}, {}, {ContextKind::local, {}}, 7};
  Grant any_label{{"tool-*"}, {"panel"}, {ContextKind::local, {}}, std::nullopt};
  Grant remote{{"main"}, {}, {ContextKind::remote, "https://*.trusted.test/*"}, std::nullopt};
  t.allowed["demo.run"] = {main};
  t.allowed["demo.tool"] = {any_label};
  t.allowed["demo.remote"] = {remote};
  t.allowed["demo.blocked"] = {main};
  // The star covers every window label, but the grant is still bound to the local context, so this
  // deny applies to local callers.
  t.denied["demo.blocked"] = {Grant{{"*"}, {}, {ContextKind::local, {}}, std::nullopt}};
  // In a scope the first list allows and the second denies. This one is reached through the 7 in
  // the demo.run and demo.blocked grants, whereas the entry in global_scopes is found by "demo",
  // the part of the command name before the dot.
  t.command_scopes[7] = {{"https://*"}, {"https://evil.test/*"}};
  t.global_scopes["demo"] = {{"mailto:*"}, {}};
  return t;
}

} // namespace

// A grant matches when its context fits and either label matches: "tool-3" passes by window and
// "panel" by web view. The verdict tells apart a command that nothing grants from one that is
// expressly denied.
TEST(PermissionTable, AllowDenyLabelsAndContexts) {
  const PermissionTable t = small_table();
  const Caller main_local{"main", "main", true, "pavoli://localhost/index.html"};
  const Caller other_window{"settings", "settings", true, "pavoli://localhost/index.html"};
  const Caller main_remote{"main", "main", false, "https://www.trusted.test/page"};
  const Caller main_foreign{"main", "main", false, "https://evil.test/page"};
  const struct {
    const char* command;
    Caller caller;
    Verdict verdict;
  } cases[] = {
      {"demo.run", main_local, Verdict::allowed},
      {"demo.run", other_window, Verdict::not_granted},
      {"demo.run", main_remote, Verdict::not_granted},  // granted to the local context only
      {"demo.tool", Caller{"tool-3", "x", true, ""}, Verdict::allowed},
      {"demo.tool", Caller{"x", "panel", true, ""}, Verdict::allowed},  // web-view label pattern
      {"demo.tool", Caller{"toolbox", "x", true, ""}, Verdict::not_granted},
      {"demo.remote", main_remote, Verdict::allowed},
      {"demo.remote", main_foreign, Verdict::not_granted},
      {"demo.remote", main_local, Verdict::not_granted},
      {"demo.blocked", main_local, Verdict::denied},  // a matching deny overrides the allow
      {"demo.missing", main_local, Verdict::not_granted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_permission(t, c.command, c.caller), c.verdict) << c.command << " from " << c.caller.window_label;
}

TEST(PermissionTable, ScopesCombineCommandAndGlobalEntries) {
  const PermissionTable t = small_table();
  const ScopeEntries s = resolve_scope(t, "demo.run", Caller{"main", "main", true, ""});
  EXPECT_TRUE(scope_allows(s, "https://ok.test/a"));
  EXPECT_TRUE(scope_allows(s, "mailto:kid@example.com"));  // the service's global scope
  EXPECT_FALSE(scope_allows(s, "https://evil.test/a"));    // deny entry wins
  EXPECT_FALSE(scope_allows(s, "http://ok.test/a"));
  // A caller that no grant matches gets no command scope.
  const ScopeEntries none = resolve_scope(t, "demo.run", Caller{"other", "other", true, ""});
  EXPECT_FALSE(scope_allows(none, "https://ok.test/a"));
}

// Pins the real table. A command added for the page needs a grant there, or the main window gets
// not_granted; the label and the local context both have to match, as the "second" window and the
// remote caller show.
TEST(MainPermissionTable, GrantsTheMainWindowItsCommands) {
  const PermissionTable t = main_permission_table();
  const Caller main{"main", "main", true, "pavoli://localhost/index.html"};
  for (const char* c : {"http.fetch", "http.send", "http.readBody", "http.cancel", "http.cancelBody", "app.version",
                        "resources.close", "opener.openUrl", "process.restart", "process.exit", "speech.speak",
                        "speech.stop", "updater.check", "updater.downloadAndInstall"})
    EXPECT_EQ(check_permission(t, c, main), Verdict::allowed) << c;
  // Denied, not merely not_granted: the table holds an explicit deny, which would still win if a
  // later grant allowed this command.
  EXPECT_EQ(check_permission(t, "window.internalToggleMaximize", main), Verdict::denied);
  EXPECT_EQ(check_permission(t, "http.fetch", Caller{"second", "second", true, ""}), Verdict::not_granted);
  EXPECT_EQ(check_permission(t, "http.fetch", Caller{"main", "main", false, "https://example.com/"}),
            Verdict::not_granted);

  const ScopeEntries http = resolve_scope(t, "http.fetch", main);
  // The base URL macro has to expand to a string literal, because the path is appended by literal
  // concatenation at compile time.
  for (const char* url : {PAVOLI_SERVICE_BASE_URL, PAVOLI_SERVICE_BASE_URL "/api/kids/collections",
                          "https://example.com/", "http://127.0.0.1:8080/x?y=1", "https://a.b:8443/"})
    EXPECT_TRUE(scope_allows(http, url)) << url;
  for (const char* url : {"ftp://example.com/", "file:///etc/passwd", "data:,x", "javascript:alert(1)"})
    EXPECT_FALSE(scope_allows(http, url)) << url;

  // Scopes belong to commands, so passing one says nothing about another. The opener takes mailto
  // and tel besides web addresses, while local files, scripts and network shares stay out.
  const ScopeEntries opener = resolve_scope(t, "opener.openUrl", main);
  for (const char* url : {"mailto:parent@example.com", "tel:+8612345", "http://example.com", "https://example.com/a"})
    EXPECT_TRUE(scope_allows(opener, url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "smb://host/share"})
    EXPECT_FALSE(scope_allows(opener, url)) << url;
}

namespace {

// The handler answers with an empty reply, since the tests using it look only at the refusal. What
// matters is the name, which is looked up in the permission table.
Command plain_command(const char* name) {
  return Command{name, [](Invocation&) { return Reply::none(); }};
}

} // namespace

// refuse_call gives nullopt to let a call through, or else the text of the first check that fails.
// Bad key, origin and command together report the key; with the key right, the same call reports
// the origin. Moving a check therefore changes which message a caller sees.
TEST(CallChecks, RefuseInOrderKeyOriginCommandPermission) {
  const PermissionTable t = main_permission_table();
  const Expected expected{"k3y", "pavoli://localhost"};
  const Command known = plain_command("app.version");
  const Command denied = plain_command("window.internalToggleMaximize");
  const Command ungranted = plain_command("secret.thing");
  // A diagnostic command exists only for calls made under automation. Otherwise it is refused with
  // the same words as a name that does not exist, so the answer does not reveal it.
  Command diagnostic = plain_command("test.resourceCount");
  diagnostic.diagnostic = true;
  // The arguments are views over string literals, which live as long as the program, so the facts
  // kept in the case table cannot dangle.
  auto facts = [](std::optional<std::string_view> key, std::string_view origin, std::string_view command,
                  std::string_view label = "main", bool automation = false) {
    // The page URL stays local in every case. A foreign origin is still refused, which shows that
    // the origin check relies on the origin given with the call and not on this URL.
    return CallFacts{key, origin, "pavoli://localhost/index.html", command, label, automation};
  };
  const struct {
    CallFacts call;
    // The result of the command lookup, done by the caller beforehand; null stands for a name that
    // was not found.
    const Command* command;
    std::optional<std::string> refusal;
  } cases[] = {
      {facts("k3y", "pavoli://localhost", "app.version"), &known, std::nullopt},
      // The key is checked first, even when everything else is wrong too.
      {facts("bad", "https://evil.test", "nope"), nullptr, "invalid invoke key"},
      {facts(std::nullopt, "pavoli://localhost", "app.version"), &known, "invalid invoke key"},
      {facts("", "pavoli://localhost", "app.version"), &known, "invalid invoke key"},
      {facts("k3Y", "pavoli://localhost", "app.version"), &known, "invalid invoke key"},
      {facts("k3y", "https://evil.test", "nope"), nullptr, "calls from origin https://evil.test are not allowed"},
      {facts("k3y", "", "app.version"), &known, "calls from origin (none) are not allowed"},
      {facts("k3y", "pavoli://localhost", "nope"), nullptr, "unknown command nope"},
      {facts("k3y", "pavoli://localhost", "secret.thing"), &ungranted,
       "command secret.thing is not allowed for window \"main\""},
      {facts("k3y", "pavoli://localhost", "app.version", "popup"), &known,
       "command app.version is not allowed for window \"popup\""},
      {facts("k3y", "pavoli://localhost", "window.internalToggleMaximize"), &denied,
       "command window.internalToggleMaximize is denied"},
      {facts("k3y", "pavoli://localhost", "test.resourceCount"), &diagnostic, "unknown command test.resourceCount"},
      {facts("k3y", "pavoli://localhost", "test.resourceCount", "main", true), &diagnostic, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse_call(c.call, expected, c.command, t), c.refusal) << c.call.command;
}

// The result is scheme, host and any explicit port, with the host in lower case, so origins can be
// compared as plain strings. Text without a usable origin gives an empty string, which the call
// checks report as "(none)".
TEST(CallChecks, OriginOfUrl) {
  EXPECT_EQ(origin_of("pavoli://localhost/index.html#/login"), "pavoli://localhost");
  EXPECT_EQ(origin_of("http://localhost:1420/"), "http://localhost:1420");
  EXPECT_EQ(origin_of("https://Example.com/a"), "https://example.com");
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of("not a url"), "");
}

TEST(InvokeKey, RandomAndPutIntoTheScript) {
  const std::string a = new_invoke_key(), b = new_invoke_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The key lands between single quotes in the script. Its hex alphabet has no quote or backslash,
  // so it cannot end or alter the string literal. The last case shows that every placeholder is
  // replaced, not just the first.
  const std::string script = script_with_key(shell::scripts::bridge_inject_js, a);
  EXPECT_EQ(script.find("__PAVOLI_INVOKE_KEY__"), std::string::npos);
  EXPECT_NE(script.find("'" + a + "'"), std::string::npos);
  EXPECT_EQ(script_with_key("x __PAVOLI_INVOKE_KEY__ y __PAVOLI_INVOKE_KEY__", "K"), "x K y K");
}

namespace {

// Counts calls to close, not destruction, so the test can tell a resource that was closed from one
// that was merely let go. The counter lives outside because the table may free the resource before
// the count is read.
struct CountingResource : Resource {
  std::atomic<int>* closes;
  explicit CountingResource(std::atomic<int>* c) : closes(c) {}
  void close() override { ++*closes; }
};

} // namespace

TEST(ResourceTable, HandlesAreReleasedByCloseTakeAndClear) {
  // Declared before the table so that it is destroyed after it; resources still held by the table
  // point to this counter.
  std::atomic<int> closes = 0;
  ResourceTable table;
  const ResourceId a = table.add(std::make_shared<CountingResource>(&closes));
  const ResourceId b = table.add(std::make_shared<CountingResource>(&closes));
  const ResourceId c = table.add(std::make_shared<CountingResource>(&closes));
  // Zero is never a valid handle: add returns it to signal a refusal, as at the end of this test.
  EXPECT_NE(a, 0u);
  EXPECT_EQ(std::set<ResourceId>({a, b, c}).size(), 3u);
  EXPECT_EQ(table.size(), 3u);

  EXPECT_TRUE(table.get_as<CountingResource>(a));
  EXPECT_TRUE(table.close(a));
  EXPECT_FALSE(table.close(a));  // only once
  EXPECT_EQ(closes, 1);
  // take hands ownership to the caller. The returned pointer dies at the end of this statement,
  // yet the count stays at 1, so a command that takes a resource has to close it itself if closing
  // is needed.
  EXPECT_TRUE(table.take(b));  // the consuming command takes it; not closed
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(table.size(), 1u);

  // Only the third resource is left, so the count goes from 1 to 2. Clearing also shuts the table
  // for good: a resource added late, by work still running when the view goes, is closed at once
  // and not kept.
  table.clear();  // the view went away
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.add(std::make_shared<CountingResource>(&closes)), 0u);  // refused and closed
  EXPECT_EQ(closes, 3);
}

// Numbers are judged by value, not by JSON type: 7.0 is a valid handle, 2.5 is not an integer.
// Each error names the argument, and a missing one is worded differently from one of the wrong
// type.
TEST(CommandArguments, NameTheBadArgument) {
  Invocation call;
  call.args = {{"rid", 5}, {"url", 3}, {"code", 2.5}, {"ch", "__CHANNEL__:42"}, {"float_rid", 7.0}};
  EXPECT_EQ(rid_arg(call), 5u);
  EXPECT_EQ(rid_arg(call, "float_rid"), 7u);
  // Runs a reader and returns its error text. Only CommandError is caught, so another exception
  // type escapes and fails the test.
  auto message = [&](auto&& f) {
    try {
      f();
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { string_arg(call, "url"); }), "invalid argument `url`: expected a string");
  EXPECT_EQ(message([&] { string_arg(call, "missing"); }), "missing argument `missing`");
  EXPECT_EQ(message([&] { optional_int_arg(call, "code"); }), "invalid argument `code`: expected an integer");
  // Integral doubles outside the 64-bit range are refused (converting them would be undefined).
  for (double huge : {1e300, -1e300, 9.3e18, -9.3e18}) {
    // The signed 64-bit limit is about 9.22e18, so 9.3e18 and its negative lie just past each end,
    // and 1e300 far beyond.
    call.args["code"] = huge;
    EXPECT_EQ(message([&] { optional_int_arg(call, "code"); }), "invalid argument `code`: expected an integer") << huge;
    call.args["rid"] = huge;
    EXPECT_EQ(message([&] { rid_arg(call); }), "invalid argument `rid`: expected a resource handle") << huge;
  }
  // The loop has left -9.3e18 in `code`, so this is another out-of-range value and no longer the
  // 2.5 from the start.
  EXPECT_EQ(message([&] { rid_arg(call, "code"); }), "invalid argument `code`: expected a resource handle");
  EXPECT_EQ(message([&] { rid_arg(call, "ch"); }), "invalid argument `ch`: expected a resource handle");
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:42"), 42u);
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:"), std::nullopt);
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:4x"), std::nullopt);
  EXPECT_EQ(parse_channel_ref("CHANNEL:4"), std::nullopt);
}

TEST(CallDecoding, ScriptMessages) {
  // Exactly as many nested lists as allowed; the next string adds one more. The object around the
  // whole message does not count towards the depth of the arguments.
  const std::string deep_args = std::string(max_argument_depth, '[') + std::string(max_argument_depth, ']');
  const std::string too_deep_args = "[" + deep_args + "]";
  const struct {
    const char* what;
    std::string text;
    bool well_formed;
    // Callback ids, where 0 means none. An id that is out of range or not an integer becomes 0
    // without spoiling the message: 4294967296 is one more than 32 bits can hold.
    std::uint32_t ok, err;
    bool raw;
    std::string body;
  } cases[] = {
      {"a call", R"({"key":"k","cmd":"app.version","args":{"a":1},"ok":1,"err":2})", true, 1, 2, false, R"({"a":1})"},
      {"no args", R"({"cmd":"app.version","ok":4294967295,"err":3})", true, 4294967295u, 3, false, "{}"},
      {"raw bytes", R"({"cmd":"http.send","raw":true,"args":[0,1,255]})", true, 0, 0, true, std::string("\0\1\xff", 3)},
      {"raw not a boolean", R"({"cmd":"app.version","raw":"yes","args":{}})", true, 0, 0, false, "{}"},
      {"raw byte out of range", R"({"cmd":"http.send","raw":true,"args":[1,256],"ok":1,"err":2})", false, 1, 2, true, ""},
      {"raw args not a list", R"({"cmd":"http.send","raw":true,"args":{}})", false, 0, 0, true, ""},
      {"ids out of range", R"({"cmd":"a.b","ok":0,"err":4294967296})", true, 0, 0, false, "{}"},
      {"ids not integers", R"({"cmd":"a.b","ok":1.5,"err":"2"})", true, 0, 0, false, "{}"},
      {"cmd not a string", R"({"cmd":7,"ok":1,"err":2})", false, 1, 2, false, ""},
      {"not an object", R"([1,2])", false, 0, 0, false, ""},
      {"not JSON", "{\"cmd\":", false, 0, 0, false, ""},
      {"deepest args", R"({"cmd":"a.b","args":)" + deep_args + "}", true, 0, 0, false, deep_args},
      {"args too deep", R"({"cmd":"a.b","ok":1,"err":2,"args":)" + too_deep_args + "}", false, 1, 2, false, ""},
  };
  for (const auto& c : cases) {
    const ScriptMessage m = decode_script_message(c.text);
    EXPECT_EQ(m.well_formed, c.well_formed) << c.what;
    // The ids are checked for malformed messages too, since they are what allows an error to be
    // sent back. With a byte of 256 the message is refused, but ids 1 and 2 survive.
    EXPECT_EQ(m.ok, c.ok) << c.what;
    EXPECT_EQ(m.err, c.err) << c.what;
    // In a malformed message only the ids carry meaning, so raw and body are left uncompared.
    if (c.well_formed) {
      EXPECT_EQ(m.raw, c.raw) << c.what;
      EXPECT_EQ(m.body, c.body) << c.what;
    }
  }
}

// Two kinds of exception come out: CommandError for valid JSON that is not an object or is too
// deep, and the JSON library's own for text that does not parse. Callers have to be ready for
// both. Empty text counts as no arguments.
TEST(CallDecoding, ArgumentsAndCallbackIds) {
  EXPECT_EQ(decode_arguments(""), nlohmann::json::object());
  EXPECT_EQ(decode_arguments(R"({"a":[1]})"), (nlohmann::json{{"a", {1}}}));
  EXPECT_THROW(decode_arguments("[1]"), CommandError);
  EXPECT_THROW(decode_arguments("{\"a\":"), nlohmann::json::exception);
  EXPECT_THROW(decode_arguments("{\"a\":\"\xff\"}"), nlohmann::json::exception);  // not UTF-8
  // The outer object is itself one level here, so one list fewer fits inside it.
  const std::string deepest = "{\"a\":" + std::string(max_argument_depth - 1, '[') + std::string(max_argument_depth - 1, ']') + "}";
  EXPECT_NO_THROW(decode_arguments(deepest));
  // 100,000 levels: refused, without running out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  try {
    decode_arguments("{\"a\":" + deep + "}");
    // Reached only if nothing was thrown. The try block is used because the message is compared as
    // well as the type.
    ADD_FAILURE() << "deep arguments accepted";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "the arguments are nested too deeply");
  }
  EXPECT_FALSE(decode_script_message(R"({"cmd":"a.b","args":)" + deep + "}").well_formed);

  const struct {
    const char* text;
    std::optional<std::uint32_t> id;
  } ids[] = {{"1", 1u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"0", std::nullopt},
             {"", std::nullopt}, {"-1", std::nullopt}, {"12a", std::nullopt}, {"99999999999999999999", std::nullopt}};
  // An id is plain digits from 1 to 4294967295. The twenty nines do not fit in 64 bits either, so
  // overflow has to be noticed while parsing and must not wrap to some valid id.
  for (const auto& c : ids) EXPECT_EQ(parse_callback_id(c.text), c.id) << c.text;
  EXPECT_EQ(parse_callback_id(nullptr), std::nullopt);
}

TEST(BridgePolicy, BothBridgeSourcesAreInTheConnectSources) {
  // The endpoint the page script posts to.
  const std::string_view script = shell::scripts::bridge_inject_js;
  constexpr std::string_view marker = "const ENDPOINT = '";
  const auto at = script.find(marker);
  // Stops the test here, because adding the marker's length to npos would wrap round and cut a
  // meaningless endpoint out of the script.
  ASSERT_NE(at, std::string_view::npos);
  const auto from = at + marker.size();
  const std::string endpoint(script.substr(from, script.find('\'', from) - from));
  EXPECT_EQ(origin_of(endpoint), shell::schemes::bridge_origin);

  const auto hosts = shell::deployment_hosts_from_build();
  // The browser blocks requests to origins outside connect-src, so a policy lacking a bridge
  // source would cut the page off from native calls. Both the normal and the development policy
  // are held to this.
  for (const shell::PagePolicy& policy : {shell::page_policy(hosts), shell::development_policy(hosts)}) {
    const auto connect = std::find_if(policy.directives.begin(), policy.directives.end(),
                                      [](const auto& d) { return d.name == "connect-src"; });
    ASSERT_NE(connect, policy.directives.end());
    for (const char* source : {shell::schemes::bridge_origin, shell::schemes::bridge_http_origin})
      EXPECT_NE(std::find(connect->sources.begin(), connect->sources.end(), source), connect->sources.end()) << source;
  }
}

// The form is index/count, with the index starting at 0 and below the count, so 24/25 is a last
// part and 2/2 is out. The count runs from 2 to 4096; a call in one piece has no part header.
// Signs, spaces and hex are refused.
TEST(CallParts, PartHeader) {
  const struct {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> part;
  } cases[] = {
      {"0/2", std::pair{0u, 2u}},       {"24/25", std::pair{24u, 25u}}, {"0/4096", std::pair{0u, 4096u}},
      {"0/1", std::nullopt},            {"2/2", std::nullopt},          {"0/4097", std::nullopt},
      {"1", std::nullopt},              {"/2", std::nullopt},           {"1/", std::nullopt},
      {"-1/2", std::nullopt},           {"+1/2", std::nullopt},         {" 1/2", std::nullopt},
      {"1/2/3", std::nullopt},          {"0x1/2", std::nullopt},        {"1/99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto part = parse_part(c.text);
    EXPECT_EQ(part.has_value(), c.part.has_value()) << c.text;
    // A mismatch in presence has already been reported above; this guard keeps the comparison from
    // reading an empty optional.
    if (part && c.part) {
      EXPECT_EQ(std::pair(part->index, part->count), *c.part) << c.text;
    }
  }
}

TEST(CallParts, JoinedInOrderAndRefusedOtherwise) {
  using O = PartedCalls::Outcome;
  // At most two unfinished calls, ten joined bytes per call and 1000 microseconds between parts.
  // Time is passed in as the last argument of add, so the test needs no waiting.
  PartedCalls parts({.calls = 2, .bytes = 10, .idle_us = 1000});
  // Two calls interleaved, each joined in its own order.
  EXPECT_EQ(parts.add(1, {0, 3}, "ab", 0).outcome, O::stored);
  EXPECT_EQ(parts.add(2, {0, 2}, "xy", 0).outcome, O::stored);
  EXPECT_EQ(parts.add(1, {1, 3}, "cd", 1).outcome, O::stored);
  auto joined = parts.add(2, {1, 2}, "z", 2);
  EXPECT_EQ(joined.outcome, O::complete);
  EXPECT_EQ(joined.text, "xyz");
  joined = parts.add(1, {2, 3}, "e", 3);
  EXPECT_EQ(joined.outcome, O::complete);
  EXPECT_EQ(joined.text, "abcde");
  // A completed call gives up its place, so its id and its slot can be used again.
  EXPECT_EQ(parts.size(), 0u);

  // Each refusal drops the call it names.
  EXPECT_EQ(parts.add(3, {1, 2}, "a", 0).outcome, O::refused);  // never started
  EXPECT_EQ(parts.add(3, {0, 3}, "a", 0).outcome, O::stored);
  // Part 1 was due. Parts have to come in order, and a gap ends the call, so the right part sent
  // afterwards is refused as well.
  EXPECT_EQ(parts.add(3, {2, 3}, "b", 0).outcome, O::refused);  // skipped a part
  EXPECT_EQ(parts.add(3, {1, 3}, "b", 0).outcome, O::refused);  // the call is gone
  EXPECT_EQ(parts.add(4, {0, 3}, "a", 0).outcome, O::stored);
  EXPECT_EQ(parts.add(4, {1, 4}, "b", 0).outcome, O::refused);  // another count
  EXPECT_EQ(parts.add(5, {0, 2}, "a", 0).outcome, O::stored);
  EXPECT_EQ(parts.add(5, {0, 2}, "a", 0).outcome, O::refused);  // started twice
  EXPECT_EQ(parts.size(), 0u);

  // Limits: the joined size, calls at once, and calls left waiting.
  EXPECT_EQ(parts.add(6, {0, 2}, "0123456789", 0).outcome, O::stored);
  // Ten bytes are held and one more would make eleven. The refusal also frees call 6's slot,
  // without which calls 8 and 9 could not both be stored below.
  EXPECT_EQ(parts.add(6, {1, 2}, "!", 0).outcome, O::refused);
  EXPECT_EQ(parts.add(7, {0, 2}, std::string(11, 'x'), 0).outcome, O::refused);
  EXPECT_EQ(parts.add(8, {0, 2}, "a", 0).outcome, O::stored);
  EXPECT_EQ(parts.add(9, {0, 2}, "a", 0).outcome, O::stored);
  // Calls 8 and 9 fill both slots and have waited 500 of their 1000 microseconds, so neither can
  // be dropped to make room. At 1001 both are over the limit, and the same call gets in.
  auto full = parts.add(10, {0, 2}, "a", 500);
  EXPECT_EQ(full.outcome, O::refused);
  EXPECT_EQ(full.text, "too many calls in parts at once");
  EXPECT_EQ(parts.add(10, {0, 2}, "a", 1001).outcome, O::stored);  // 8 and 9 waited too long
  EXPECT_EQ(parts.add(8, {1, 2}, "b", 1001).outcome, O::refused);
  EXPECT_EQ(parts.size(), 1u);
  parts.clear();
  EXPECT_EQ(parts.size(), 0u);
}

TEST(CallParts, HeldBytesAreBoundedAndDroppedOnTime) {
  using O = PartedCalls::Outcome;
  // Here the total over all calls is the tight limit: each call may reach 100 bytes, but together
  // they may hold only 10.
  PartedCalls parts({.calls = 8, .bytes = 100, .total = 10, .idle_us = 1000});
  // A call may declare the most parts there are: what it holds is what came.
  EXPECT_EQ(parts.add(1, {0, max_parts}, "abcd", 0).outcome, O::stored);
  EXPECT_EQ(parts.add(2, {0, 3}, "efgh", 0).outcome, O::stored);
  EXPECT_EQ(parts.bytes(), 8u);
  // Every call's parts together stay within the total.
  auto refused = parts.add(3, {0, 2}, "ijk", 0);
  // Eight bytes are held, and three more would make eleven. The newcomer is turned away and the
  // stored calls stay untouched.
  EXPECT_EQ(refused.outcome, O::refused);
  EXPECT_EQ(refused.text, "too much of other calls is waiting for its parts");
  EXPECT_EQ(parts.add(2, {1, 3}, "ijk", 10).outcome, O::refused);  // and the call that would pass it goes
  // Call 2 lost its four bytes when its own part went over the total, leaving call 1 with four.
  EXPECT_EQ(parts.size(), 1u);
  // A call whose next part could not be read is dropped at once; the others
  // once their next part is late, without waiting for another call.
  EXPECT_EQ(parts.add(4, {0, 2}, "x", 500).outcome, O::stored);
  parts.drop(4);
  EXPECT_EQ(parts.size(), 1u);
  // Call 1 last received a part at 0. A wait of exactly 1000 is still in time; it takes 1001 to
  // drop it.
  parts.drop_stale(1000);
  EXPECT_EQ(parts.size(), 1u);
  parts.drop_stale(1001);
  EXPECT_EQ(parts.size(), 0u);
  // The byte count has to fall with each dropped call, or the total would slowly fill up and block
  // later ones.
  EXPECT_EQ(parts.bytes(), 0u);
}
