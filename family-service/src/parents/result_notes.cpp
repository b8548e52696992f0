/*
 * Holds short-lived results in memory; keep and read both drop expired entries before doing their
 * work, on the clock value the caller passes.
 */
#include "parents/result_notes.h"

#include "api/signing.h"

#include <algorithm>

namespace fs {

ResultNotes::ResultNotes(std::int64_t lifetimeMs, std::size_t capacity)
    : lifetimeMs_(lifetimeMs), capacity_(std::max<std::size_t>(capacity, 1)) {}

void ResultNotes::forgetExpired(std::int64_t nowMs) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.expiresAt <= nowMs; }),
                 entries_.end());
}

std::string ResultNotes::keep(ResultNote note, std::int64_t nowMs) {
  forgetExpired(nowMs);
  // Leaves the newest capacity_ - 1, so the push ends at capacity_. The constructor's minimum of 1
  // keeps that subtraction from wrapping.
  if (entries_.size() >= capacity_) entries_.erase(entries_.begin(), entries_.end() - (capacity_ - 1));
  Entry e{randomHex(12), std::move(note), nowMs + lifetimeMs_};
  entries_.push_back(std::move(e));
  return entries_.back().id;
}

std::optional<ResultNote> ResultNotes::read(const std::string& id, std::int64_t nowMs) {
  forgetExpired(nowMs);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return std::nullopt;
  // Copied first, because the erase invalidates the iterator.
  ResultNote note = it->note;
  if (!note.passcode.empty()) entries_.erase(it);
  return note;
}

} // namespace fs
