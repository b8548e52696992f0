// What a parents' form post did, kept for a short while under a random id:
// the post answers with a redirect to a page that names the id, and that page
// (and every reload of it) shows the result without repeating the post.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fs {

struct ResultNote {
  std::string notice;    // shown in green
  std::string error;     // shown in red
  std::string passcode;  // a new passcode: shown once, the note is forgotten when read
  std::optional<std::int64_t> family;  // the family form the error belongs to
};

class ResultNotes {
public:
  explicit ResultNotes(std::int64_t lifetimeMs = 15 * 60 * 1000, std::size_t capacity = 100);

  // Keeps the note and returns its id (random hex). The oldest notes go first
  // when more than `capacity` are kept.
  std::string keep(ResultNote note, std::int64_t nowMs);

  // The note under `id` while it lives; a note with a passcode is forgotten here.
  std::optional<ResultNote> read(const std::string& id, std::int64_t nowMs);

private:
  struct Entry {
    std::string id;
    ResultNote note;
    std::int64_t expiresAt = 0;
  };
  void forgetExpired(std::int64_t nowMs);

  std::int64_t lifetimeMs_;
  std::size_t capacity_;
  std::vector<Entry> entries_;  // oldest first
};

} // namespace fs
