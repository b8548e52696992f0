#include "bridge/call_parts.h"

#include <algorithm>
#include <charconv>

namespace shell::bridge {

namespace {

// Decimal digits only: from_chars takes no sign, space or prefix.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace

std::optional<Part> parse_part(std::string_view header) {
  const auto slash = header.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto index = decimal(header.substr(0, slash));
  auto count = decimal(header.substr(slash + 1));
  if (!index || !count || *count < 2 || *count > max_parts || *index >= *count) return std::nullopt;
  return Part{*index, *count};
}

PartedCalls::Result PartedCalls::add(std::uint64_t id, Part part, std::string data, std::int64_t now_us) {
  std::erase_if(calls_, [&](const auto& entry) { return now_us - entry.second.last_us > limits_.idle_us; });
  auto found = calls_.find(id);
  if (part.index == 0) {
    if (found != calls_.end()) {
      calls_.erase(found);
      return {Outcome::refused, "the first part of a call came twice"};
    }
    if (calls_.size() >= limits_.calls) return {Outcome::refused, "too many calls in parts at once"};
    if (data.size() > limits_.bytes) return {Outcome::refused, "the call is too large"};
    Received& call = calls_[id];
    call = Received{1, part.count, now_us, {}};
    // The page sends parts of one size (the last may be shorter).
    call.body.reserve(std::min(limits_.bytes, data.size() * part.count));
    call.body += data;
    return {Outcome::stored, {}};
  }
  if (found == calls_.end()) return {Outcome::refused, "a part of a call that was not started"};
  Received& call = found->second;
  if (part.count != call.count || part.index != call.next) {
    calls_.erase(found);
    return {Outcome::refused, "the parts of a call came out of order"};
  }
  if (data.size() > limits_.bytes - call.body.size()) {
    calls_.erase(found);
    return {Outcome::refused, "the call is too large"};
  }
  call.body += data;
  call.last_us = now_us;
  if (++call.next < call.count) return {Outcome::stored, {}};
  std::string body = std::move(call.body);
  calls_.erase(found);
  return {Outcome::complete, std::move(body)};
}

} // namespace shell::bridge
