// The parents' watch report: minutes watched per day, the week's top
// collections, distance reminders and pauses per day, and the bar chart as
// SVG. Pure functions over the activity and snapshot records.
#pragma once

#include "store/library.h"

#include <functional>
#include <string>
#include <vector>

namespace fs {

struct ReportDay {
  std::string date;  // "YYYY-MM-DD"
  int minutes = 0;   // watched and listened
  int reminders = 0;
  int pauses = 0;
  int plays = 0;           // episodes started
  int readingMinutes = 0;  // with a book open
  int pagesTurned = 0;
  int appOpens = 0;        // "open_app" reports, as the page sent them
};

struct TopCollection {
  std::string title;  // "" for a collection that was deleted
  int minutes = 0;    // watched, listened or read
  std::string type;   // "video", "music", "book"; "" when deleted
  int pagesTurned = 0;
};

struct WatchReport {
  std::vector<ReportDay> days;  // oldest first, the last one is today
  std::vector<TopCollection> topWeek;
};

// Longest a single play counts when nothing ends it earlier.
inline constexpr std::int64_t kMaxPlaySpanMs = 60LL * 60 * 1000;
// A play of the same episode reported again this soon (and with no "complete"
// between) is the same play.
inline constexpr std::int64_t kRepeatedPlayMs = 10 * 1000;

// A play ("play" or "switch_episode") counts from its report until the
// family's next report, at most the episode's duration (when known) and at
// most an hour; it counts on the day it started. A repeated report of a play
// counts once and does not end it. A "read" (sent when a book is closed)
// counts its seconds and pages on the day it was sent, and its reading began
// `seconds` before it: that is where a play before it ended. Reminders and
// pauses are the snapshots of those kinds; app opens are the "open_app"
// reports. `dayOf` gives the date of a time in ms; `days` days ending with the
// day of `nowMs`. The top list holds the collections of every kind of the last
// 7 days by minutes (watched, listened or read): the first 5, then the first
// of any kind not among them.
WatchReport buildWatchReport(const std::vector<PlayEvent>& events, const std::vector<Snapshot>& snapshots,
                             std::int64_t nowMs, int days, const std::function<std::string(std::int64_t)>& dayOf);

// The date in the service's local time zone.
std::string localDate(std::int64_t ms);

// The bar chart: one <rect class="bar" data-date data-minutes> per day and the
// allowance as <line class="allowance"> (none when the allowance is 0).
std::string renderWatchChart(const std::vector<ReportDay>& days, std::int64_t allowanceMinutes);

} // namespace fs
