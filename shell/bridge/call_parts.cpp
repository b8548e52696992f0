/*
 * Joins the numbered parts of large calls into one body while bounding the memory they hold. Each
 * part enters through add, which hands it to take and turns an exception into a refusal. Part 0
 * opens an entry in calls_, later parts must follow in sequence, and the last one returns the
 * joined body and removes the entry. Refusing a part of a call already held also removes that
 * entry.
 */
#include "bridge/call_parts.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <utility>

namespace shell::bridge {

namespace {

// Decimal digits only: from_chars takes no sign, space or prefix.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing characters such as "12x"; empty text and values beyond 32 bits
  // are reported through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace

std::optional<Part> parse_part(std::string_view header) {
  const auto slash = header.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto index = decimal(header.substr(0, slash));
  auto count = decimal(header.substr(slash + 1));
  // "0/3" is accepted, while "3/3" fails for its index and "0/1" because a single part is no split
  // call.
  if (!index || !count || *count < 2 || *count > max_parts || *index >= *count) return std::nullopt;
  return Part{*index, *count};
}

void PartedCalls::drop_stale(std::int64_t now_us) {
  std::erase_if(calls_, [&](const auto& entry) { return now_us - entry.second.last_us > limits_.idle_us; });
}

std::size_t PartedCalls::bytes() const {
  return std::accumulate(calls_.begin(), calls_.end(), std::size_t{0},
                         [](std::size_t sum, const auto& entry) { return sum + entry.second.size; });
}

PartedCalls::Result PartedCalls::add(std::uint64_t id, Part part, std::string data, std::int64_t now_us) noexcept {
  try {
    return take(id, part, std::move(data), now_us);
  } catch (...) {
    // Out of memory joining the parts: the call is refused, the others go on.
    calls_.erase(id);
    return {Outcome::refused, "the call is too large for the memory left"};
  }
}

PartedCalls::Result PartedCalls::take(std::uint64_t id, Part part, std::string data, std::int64_t now_us) {
  // Goes first so that abandoned calls free their slot and bytes before the limits are tested. A
  // late part of a dropped call is then refused as not started.
  drop_stale(now_us);
  auto found = calls_.find(id);
  const std::size_t held = bytes();
  if (part.index == 0) {
    if (found != calls_.end()) {
      calls_.erase(found);
      return {Outcome::refused, "the first part of a call came twice"};
    }
    if (calls_.size() >= limits_.calls) return {Outcome::refused, "too many calls in parts at once"};
    if (data.size() > limits_.bytes) return {Outcome::refused, "the call is too large"};
    // std::min keeps the unsigned subtraction from wrapping. With a total of 100 and 90 held, 10
    // more bytes fit and 11 are refused.
    if (data.size() > limits_.total - std::min(held, limits_.total))
      return {Outcome::refused, "too much of other calls is waiting for its parts"};
    // The body grows with the parts that come; the count the page declares
    // reserves nothing.
    Received& call = calls_[id];
    // `next` starts at 1 because part 0 is stored right here.
    call = Received{1, part.count, now_us, data.size(), {}};
    call.parts.push_back(std::move(data));
    return {Outcome::stored, {}};
  }
  if (found == calls_.end()) return {Outcome::refused, "a part of a call that was not started"};
  Received& call = found->second;
  if (part.count != call.count || part.index != call.next) {
    calls_.erase(found);
    return {Outcome::refused, "the parts of a call came out of order"};
  }
  // call.size has passed this limit with each earlier part, so the subtraction cannot wrap.
  if (data.size() > limits_.bytes - call.size) {
    calls_.erase(found);
    return {Outcome::refused, "the call is too large"};
  }
  // `held` already includes this call's own earlier parts.
  if (data.size() > limits_.total - std::min(held, limits_.total)) {
    calls_.erase(found);
    return {Outcome::refused, "too much of other calls is waiting for its parts"};
  }
  call.size += data.size();
  call.parts.push_back(std::move(data));
  call.last_us = now_us;
  // With a count of 3, part 1 moves `next` to 2 and is stored; part 2 moves it to 3 and falls
  // through to the join.
  if (++call.next < call.count) return {Outcome::stored, {}};
  // One allocation of the exact size; each part is let go once copied.
  std::string body;
  body.reserve(call.size);
  for (std::string& p : call.parts) body += std::exchange(p, {});
  // Must follow the join, since `call` refers into the erased entry.
  calls_.erase(found);
  return {Outcome::complete, std::move(body)};
}

} // namespace shell::bridge
