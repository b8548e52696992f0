/*
 * Turns play events and snapshots into per-day figures and a ranking of collections, and draws the
 * daily minutes as an SVG chart. buildWatchReport first drops repeated plays, then estimates each
 * play's length from the start of the following event, so the events must come in ascending time.
 * Seconds are gathered per date and per collection and rounded to minutes at the end. The clock
 * and the day function are passed in, so the result depends on the arguments alone.
 */
#include "parents/watch_report.h"

#include "app/glib_extra.h"
#include "parents/admin_page.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace fs {

// Uses the machine's time zone, so one instant can fall on different dates on differently set
// hosts. A time GLib cannot represent gives an empty string.
std::string localDate(std::int64_t ms) {
  GUniquePtr<GDateTime> utc(g_date_time_new_from_unix_utc(ms / 1000));
  if (!utc) return "";
  GUniquePtr<GDateTime> local(g_date_time_to_local(utc.get()));
  GCharPtr text(g_date_time_format(local.get(), "%Y-%m-%d"));
  return text ? text.get() : "";
}

namespace {

bool isPlay(const PlayEvent& e) { return e.action == "play" || e.action == "switch_episode"; }

// The events with repeated plays left out.
std::vector<const PlayEvent*> withoutRepeats(const std::vector<PlayEvent>& events) {
  // The pointers refer into the caller's vector, which must outlive the result and stay unchanged.
  std::vector<const PlayEvent*> kept;
  const PlayEvent* lastPlay = nullptr;
  // A skipped repeat does not move lastPlay, so the window runs from the last play kept. A
  // complete or exit clears it, and starting the same episode again then counts as a new play.
  for (const auto& e : events) {
    if (isPlay(e) && lastPlay && e.episodeId && lastPlay->episodeId == e.episodeId &&
        e.at - lastPlay->at <= kRepeatedPlayMs)
      continue;
    if (isPlay(e)) lastPlay = &e;
    else if (e.action == "complete" || e.action == "exit") lastPlay = nullptr;
    kept.push_back(&e);
  }
  return kept;
}

// When an event's activity began: a "read" is sent at the end of its reading.
std::int64_t beganAt(const PlayEvent& e) { return e.action == "read" ? e.at - e.seconds * 1000 : e.at; }

struct CollectionTotal {
  std::string type;
  double seconds = 0;
  int pages = 0;
};

} // namespace

WatchReport buildWatchReport(const std::vector<PlayEvent>& events, const std::vector<Snapshot>& snapshots,
                             std::int64_t nowMs, int days, const std::function<std::string(std::int64_t)>& dayOf) {
  WatchReport report;
  constexpr std::int64_t kDay = 24LL * 3600 * 1000;
  std::map<std::string, std::size_t> index;
  // Dates of the last `days` days (stepping whole days around a daylight
  // saving change may give one date twice: it is kept once).
  std::vector<std::string> dates;
  for (int i = days - 1; i >= 0; --i) {
    std::string d = dayOf(nowMs - i * kDay);
    if (dates.empty() || dates.back() != d) dates.push_back(d);
  }
  for (const auto& d : dates) {
    index[d] = report.days.size();
    report.days.push_back({d, 0, 0, 0});
  }
  std::map<std::string, double> seconds, readSeconds;  // by date
  std::map<std::pair<std::int64_t, std::string>, CollectionTotal> byCollection;
  // A rolling 7 times 24 hours, not a calendar week.
  const std::int64_t weekStart = nowMs - 7 * kDay;
  const auto kept = withoutRepeats(events);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& e = *kept[i];
    const std::string d = dayOf(e.at);
    auto day = index.find(d);
    ReportDay* counted = day == index.end() ? nullptr : &report.days[day->second];
    // Without an id the title alone separates collections. Events such as open_app create entries
    // too, but these gain no seconds and the filter on minutes drops them later.
    auto& total = byCollection[{e.collectionId.value_or(0), e.collectionTitle}];
    total.type = e.collectionType;
    if (e.action == "open_app") {
      if (counted) ++counted->appOpens;
    } else if (e.action == "read") {
      if (counted) {
        readSeconds[d] += static_cast<double>(e.seconds);
        counted->pagesTurned += static_cast<int>(e.pagesTurned);
      }
      if (e.at >= weekStart) {
        total.seconds += static_cast<double>(e.seconds);
        total.pages += static_cast<int>(e.pagesTurned);
      }
    } else if (isPlay(e)) {
      if (counted) ++counted->plays;
      // A play lasts until the next event began: played at 10:00, with a read of 600 seconds sent
      // at 10:30, it ends at 10:20. max() keeps a read that began earlier from giving a negative
      // span, and the last play runs until now. The span is then capped by kMaxPlaySpanMs and by
      // the episode's duration, if known.
      std::int64_t end = i + 1 < kept.size() ? std::max(e.at, beganAt(*kept[i + 1])) : nowMs;
      std::int64_t span = std::min(end - e.at, kMaxPlaySpanMs);
      if (e.episodeDuration && *e.episodeDuration > 0)
        span = std::min<std::int64_t>(span, static_cast<std::int64_t>(*e.episodeDuration * 1000));
      // The play is already counted at this point; it just adds no time.
      if (span <= 0) continue;
      if (counted) seconds[d] += span / 1000.0;
      if (e.at >= weekStart) total.seconds += span / 1000.0;
    }
  }
  // Rounding the day's sum once avoids adding up errors from single plays: 89 seconds give 1
  // minute, 90 give 2.
  for (auto& [d, s] : seconds) report.days[index[d]].minutes = static_cast<int>(std::lround(s / 60));
  for (auto& [d, s] : readSeconds) report.days[index[d]].readingMinutes = static_cast<int>(std::lround(s / 60));
  for (const auto& s : snapshots) {
    auto it = index.find(dayOf(s.at));
    if (it == index.end()) continue;
    if (s.kind == "remind") ++report.days[it->second].reminders;
    else if (s.kind == "pause") ++report.days[it->second].pauses;
  }
  std::vector<TopCollection> all;
  for (const auto& [key, t] : byCollection) {
    int minutes = static_cast<int>(std::lround(t.seconds / 60));
    if (minutes > 0) all.push_back({key.second, minutes, t.type, t.pages});
  }
  // Ties keep the map's order, by collection id and then title, so equal minutes always rank the
  // same way.
  std::stable_sort(all.begin(), all.end(),
                   [](const TopCollection& a, const TopCollection& b) { return a.minutes > b.minutes; });
  std::set<std::string> kinds;
  // Takes the top five, then the best of each type not yet seen: after five videos, a book in
  // sixth place is added but a second book in seventh is not.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i < 5 || !kinds.count(all[i].type)) {
      kinds.insert(all[i].type);
      report.topWeek.push_back(all[i]);
    }
  }
  return report;
}

std::string renderWatchChart(const std::vector<ReportDay>& days, std::int64_t allowanceMinutes) {
  const double width = 700, height = 240, left = 40, right = 10, top = 28, bottom = 40;
  const double plotW = width - left - right, plotH = height - top - bottom;
  // The floor of 10 keeps scaleTop above zero, which y() divides by.
  int maxValue = static_cast<int>(std::max<std::int64_t>(allowanceMinutes, 10));
  for (const auto& d : days) maxValue = std::max(maxValue, d.minutes);
  // A round top of the scale: the next multiple of 10 (of 30 above 60).
  int step = maxValue > 60 ? 30 : 10;
  // 45 rounds up to 50 in steps of 10, and 75 to 90 in steps of 30.
  int scaleTop = (maxValue + step - 1) / step * step;
  // SVG's y grows downwards, so 0 minutes lie at 200 and scaleTop at 28.
  auto y = [&](double minutes) { return top + plotH - minutes / scaleTop * plotH; };
  const double slot = days.empty() ? plotW : plotW / days.size();
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(1);
  s << "<svg class=\"watch-chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << width << ' ' << height
    << "\" role=\"img\" aria-label=\"最近 " << days.size() << " 天每天观看分钟数\">\n";
  for (int v = 0; v <= scaleTop; v += step) {
    s << "<line x1=\"" << left << "\" x2=\"" << width - right << "\" y1=\"" << y(v) << "\" y2=\"" << y(v)
      << "\" stroke=\"#eadfce\"/><text class=\"axis\" x=\"" << left - 6 << "\" y=\"" << y(v) + 4
      << "\" font-size=\"11\" text-anchor=\"end\" fill=\"#8a8f98\">" << v << "</text>\n";
  }
  for (std::size_t i = 0; i < days.size(); ++i) {
    const auto& d = days[i];
    double x = left + i * slot + slot * 0.18, w = slot * 0.64, barTop = y(d.minutes);
    // Reaching the allowance exactly does not count as over.
    bool over = allowanceMinutes > 0 && d.minutes > allowanceMinutes;
    s << "<rect class=\"bar\" data-date=\"" << htmlEscape(d.date) << "\" data-minutes=\"" << d.minutes << "\" x=\""
      << x << "\" y=\"" << barTop << "\" width=\"" << w << "\" height=\"" << top + plotH - barTop << "\" rx=\"3\" fill=\""
      << (over ? "#E86A5C" : "#F2A541") << "\"><title>" << htmlEscape(d.date) << "：" << d.minutes
      << " 分钟</title></rect>\n";
    if (d.minutes > 0)
      s << "<text class=\"value\" x=\"" << x + w / 2 << "\" y=\"" << barTop - 4 << "\" font-size=\"11\" text-anchor=\"middle\" "
        << "fill=\"#20344E\">" << d.minutes << "</text>\n";
    // A date such as 2024-03-09 is shortened to 03-09; text of another length stays whole.
    std::string label = d.date.size() == 10 ? d.date.substr(5) : d.date;
    // On a narrow screen the text grows and every other date (today's always kept) steps aside.
    s << "<text class=\"day" << ((days.size() - 1 - i) % 2 ? " alt" : "") << "\" x=\"" << x + w / 2 << "\" y=\""
      << height - bottom + 24 << "\" font-size=\"10\" text-anchor=\"middle\" "
      << "fill=\"#5b6472\">" << htmlEscape(label) << "</text>\n";
  }
  if (allowanceMinutes > 0) {
    s << "<line class=\"allowance\" data-minutes=\"" << allowanceMinutes << "\" x1=\"" << left << "\" x2=\""
      << width - right << "\" y1=\"" << y(allowanceMinutes) << "\" y2=\"" << y(allowanceMinutes)
      << "\" stroke=\"#3F8EFC\" stroke-width=\"2\" stroke-dasharray=\"6 4\"/><text x=\"" << width - right
      << "\" y=\"" << y(allowanceMinutes) - 5 << "\" font-size=\"11\" text-anchor=\"end\" fill=\"#3F8EFC\">每日上限 "
      << allowanceMinutes << " 分钟</text>\n";
  }
  s << "</svg>\n";
  return s.str();
}

} // namespace fs
