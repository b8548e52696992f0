// Large bridge calls sent in parts. Moving one large body through the engine
// holds the page's thread for as long as the engine copies it (over a second
// for 100 MiB), so the page sends a large call's body as numbered parts, one
// request each ("Pavoli-Part: INDEX/COUNT"), every part passing the same checks
// as a whole call. The shell keeps the parts of each call until the last one
// arrives and then runs the call with the joined body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bridge {

struct Part {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
};

// The most parts one call may have.
inline constexpr std::uint32_t max_parts = 4096;

// "INDEX/COUNT" in decimal digits, 0 <= INDEX < COUNT, 2 <= COUNT <= max_parts.
std::optional<Part> parse_part(std::string_view header);

// The calls of one page being received in parts. Not thread-safe: the main
// thread owns it. Memory is taken as parts arrive, never from the count a
// page declares; running out of it refuses the call instead of throwing.
class PartedCalls {
public:
  struct Limits {
    std::size_t calls = 8;               // calls in parts at once
    std::size_t bytes = std::size_t{1} << 30;  // the joined body of one call
    std::size_t total = std::size_t{1} << 30;  // every call's parts together
    std::int64_t idle_us = 30'000'000;   // a call whose next part has not come for this long is dropped
  };
  enum class Outcome { stored, complete, refused };
  struct Result {
    Outcome outcome;
    std::string text;  // complete: the joined body; refused: why
  };

  PartedCalls() = default;
  explicit PartedCalls(Limits limits) : limits_(limits) {}

  // Takes part `part` of call `id`; `now_us` is a monotonic clock. Parts must
  // come in order. A refused part drops its call: the page gives up on it.
  // Never throws.
  Result add(std::uint64_t id, Part part, std::string data, std::int64_t now_us) noexcept;
  // Forgets the parts of call `id` (its next part could not be read).
  void drop(std::uint64_t id) { calls_.erase(id); }
  // Forgets the calls whose next part has not come for `idle_us`.
  void drop_stale(std::int64_t now_us);
  void clear() { calls_.clear(); }
  std::size_t size() const { return calls_.size(); }
  std::size_t bytes() const;  // the parts held, in bytes
  const Limits& limits() const { return limits_; }

private:
  struct Received {
    std::uint32_t next = 0;
    std::uint32_t count = 0;
    std::int64_t last_us = 0;
    std::size_t size = 0;            // of the parts held
    std::vector<std::string> parts;  // joined once the last has come
  };
  Result take(std::uint64_t id, Part part, std::string data, std::int64_t now_us);

  std::map<std::uint64_t, Received> calls_;
  Limits limits_;
};

} // namespace shell::bridge
