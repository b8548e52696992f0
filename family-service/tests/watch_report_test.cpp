/*
 * Checks the watch report built from play events and snapshots, the chart drawn from its days, and
 * the escaping in the parents' pages. Small helpers build events at fixed offsets from one chosen
 * day, and both the current time and the date function are passed in, so the results depend
 * neither on the clock nor on the machine's time zone. The events are listed in time order,
 * because how long a play counts depends on what was reported after it.
 */
#include "app/glib_extra.h"
#include "parents/parents_pages.h"
#include "parents/watch_report.h"

#include <gtest/gtest.h>

#include <regex>

using namespace fs;

namespace {
constexpr std::int64_t kMin = 60 * 1000, kHour = 60 * kMin, kDay = 24 * kHour;
// 2026-12-16 00:00:00 UTC
constexpr std::int64_t kToday = 1797379200000;

// Given to buildWatchReport as its day rule, so days change at midnight UTC here. GLib takes whole
// seconds, hence the division by 1000.
std::string utcDate(std::int64_t ms) {
  GUniquePtr<GDateTime> d(g_date_time_new_from_unix_utc(ms / 1000));
  GCharPtr t(g_date_time_format(d.get(), "%Y-%m-%d"));
  return t.get();
}

// Without further arguments the event belongs to collection 1, "小猪", with no known duration.
// Passing nullopt and an empty title stands for a collection that has since been deleted.
PlayEvent ev(std::int64_t at, const char* action, std::optional<std::int64_t> collection = 1,
             const char* title = "小猪", std::optional<double> duration = std::nullopt) {
  PlayEvent e;
  e.at = at;
  e.action = action;
  e.collectionId = collection;
  e.collectionTitle = title;
  e.episodeDuration = duration;
  return e;
}
Snapshot shot(std::int64_t at, const char* kind) {
  Snapshot s;
  s.at = at;
  s.kind = kind;
  return s;
}
} // namespace

TEST(WatchReport, CountsPlaysUntilTheNextReportCappedByDurationAndAnHour) {
  const std::int64_t now = kToday + 20 * kHour;
  std::vector<PlayEvent> events = {
      // 13 days ago: 20 minutes, then exit.
      ev(kToday - 13 * kDay + 8 * kHour, "play"), ev(kToday - 13 * kDay + 8 * kHour + 20 * kMin, "exit"),
      // Yesterday: a 5-minute episode left playing for 40 minutes counts 5; a switch counts until the next report.
      ev(kToday - kDay + 9 * kHour, "play", 2, "恐龙", 300.0), ev(kToday - kDay + 9 * kHour + 40 * kMin, "view_collection"),
      ev(kToday - kDay + 10 * kHour, "switch_episode", 1), ev(kToday - kDay + 10 * kHour + 12 * kMin, "complete"),
      // Today: a play that nothing ended counts one hour at most.
      ev(kToday + 10 * kHour, "play", std::nullopt, ""),
  };
  std::vector<Snapshot> shots = {shot(kToday + 11 * kHour, "remind"), shot(kToday + 11 * kHour, "remind"),
                                 shot(kToday + 12 * kHour, "pause"), shot(kToday - 20 * kDay, "pause")};
  // Fourteen days counting today run from 3 to 16 December, so index 12 is yesterday and 13 is
  // today. The snapshot from 20 days ago falls outside and must not be counted.
  auto r = buildWatchReport(events, shots, now, 14, utcDate);
  ASSERT_EQ(r.days.size(), 14u);
  EXPECT_EQ(r.days.front().date, "2026-12-03");
  EXPECT_EQ(r.days.back().date, "2026-12-16");
  std::vector<int> minutes;
  for (const auto& d : r.days) minutes.push_back(d.minutes);
  // Yesterday is 5 + 12 = 17: the 40-minute gap is cut to the episode's 300 seconds, and the
  // switched episode runs 12 minutes to its "complete". Today's play began at 10:00 and has had no
  // successor by 20:00, so ten hours are cut to 60 minutes. Days without events stay in the list
  // as 0.
  EXPECT_EQ(minutes, (std::vector<int>{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 60}));
  EXPECT_EQ(r.days.back().reminders, 2);
  EXPECT_EQ(r.days.back().pauses, 1);
  EXPECT_EQ(r.days[12].reminders + r.days[12].pauses, 0);
  // The week: the deleted collection (no title) 60, 小猪 12, 恐龙 5; the 20 minutes 13 days ago are older.
  ASSERT_EQ(r.topWeek.size(), 3u);
  EXPECT_EQ(r.topWeek[0].title, "");
  EXPECT_EQ(r.topWeek[0].minutes, 60);
  EXPECT_EQ(r.topWeek[1].title, "小猪");
  EXPECT_EQ(r.topWeek[1].minutes, 12);
  EXPECT_EQ(r.topWeek[2].minutes, 5);
}

TEST(WatchReport, ChartBarsFollowTheMinutesAndTheAllowanceLine) {
  // 15 and 45 minutes give an easy ratio of 3. The third day has zero minutes, to show that an
  // empty day still gets a bar, and a date with markup in it, to test the escaping.
  std::vector<ReportDay> days = {{"2026-12-15", 15, 0, 0}, {"2026-12-16", 45, 0, 0}, {"<x>", 0, 0, 0}};
  std::string svg = renderWatchChart(days, 30);
  // The raw string needs its own delimiter "re", because the pattern contains )" and would
  // otherwise end there. Groups 2 and 4 are the minutes and the bar height. The pattern fixes the
  // order of the attributes, so reordering them in the chart means changing it here.
  std::regex bar(R"re(<rect class="bar" data-date="([^"]*)" data-minutes="(\d+)" x="[\d.]+" y="([\d.]+)" width="[\d.]+" height="([\d.]+)")re");
  std::vector<std::pair<int, double>> bars;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it)
    bars.emplace_back(std::stoi((*it)[2]), std::stod((*it)[4]));
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_NEAR(bars[1].second / bars[0].second, 3.0, 0.02);  // heights in proportion
  EXPECT_EQ(bars[2].second, 0);
  EXPECT_NE(svg.find("data-date=\"&lt;x&gt;\""), std::string::npos);  // escaped
  EXPECT_NE(svg.find("<line class=\"allowance\" data-minutes=\"30\""), std::string::npos);
  // An allowance of 0 draws no line, and the word may not appear anywhere else in the chart.
  EXPECT_EQ(renderWatchChart(days, 0).find("allowance"), std::string::npos);
}

TEST(ParentsPages, EscapeWhatParentsTyped) {
  // Each text that reaches the page carries markup or a quote of its own, so a failure names the
  // argument that came through raw.
  LibraryCollection lc;
  lc.c.id = 7;
  lc.c.title = "<img src=x onerror=alert(1)>";
  lc.c.type = "video";
  lc.c.coverUrl = "{media}/media/lib/00ff/cover.jpg";
  Episode e;
  e.id = 3;
  e.title = "\"><script>alert(2)</script>";
  e.duration = 65;
  // The body is already HTML when the layout receives it, while the layout's other arguments are
  // plain text. Escaping the body again would break the search for src=" below.
  std::string page = renderParentsLayout(lc.c.title, "collections", "<b>n</b>", "<i>e</i>",
                                         renderCollectionBody(lc, "<u>fam</u>", {e}, "tok\"en", 4LL << 30));
  // The "<script>" check covers the whole page, so it also fails if the layout itself gains a bare
  // script tag.
  for (const char* raw : {"<img src=x", "<script>", "<b>n", "<i>e", "<u>fam", "tok\"en"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  // The "{media}" prefix is dropped, which leaves a path on the service's own host. An address on
  // another host gives an empty string instead, as the check on ownMediaPath shows. The 65 seconds
  // appear as 1:05.
  EXPECT_NE(page.find("src=\"/media/lib/00ff/cover.jpg\""), std::string::npos);
  EXPECT_NE(page.find("1:05"), std::string::npos);
  EXPECT_EQ(ownMediaPath("/media/demo/covers/a.png"), "/media/demo/covers/a.png");
  EXPECT_EQ(ownMediaPath("https://cdn.example/media/a.png"), "");
  EXPECT_NE(page.find("4 GiB"), std::string::npos);
}

namespace {
constexpr std::int64_t kSec = 1000;
PlayEvent played(std::int64_t at, std::int64_t collection, const char* title, const char* type, std::int64_t episode,
                 double duration, const char* action = "play") {
  PlayEvent e = ev(at, action, collection, title, duration);
  e.episodeId = episode;
  e.collectionType = type;
  return e;
}
PlayEvent other(std::int64_t at, const char* action) {
  PlayEvent e;
  e.at = at;
  e.action = action;
  return e;
}
// The event is stamped when the book is closed, and the seconds reach back from there. Closed at
// minute 42 after 720 seconds, the reading began at minute 30.
PlayEvent bookClosed(std::int64_t at, std::int64_t collection, const char* title, int pages, int seconds) {
  PlayEvent e = ev(at, "read", collection, title);
  e.collectionType = "book";
  e.pagesTurned = pages;
  e.seconds = seconds;
  return e;
}
} // namespace

TEST(WatchReport, ASeededDayWithRepeatsReturnsHomeAndBookReading) {
  const std::int64_t t = kToday + 9 * kHour, now = kToday + 20 * kHour;
  std::vector<PlayEvent> events = {
      other(t, "open_app"),
      // A music album opened from home: the home page and the player both report the first track.
      played(t + 10 * kSec, 5, "儿歌", "music", 51, 600.0), played(t + 12 * kSec, 5, "儿歌", "music", 51, 600.0),
      other(t + 10 * kMin + 12 * kSec, "open_app"),  // back home: a row as the page sent it
      // A 20-minute episode watched for 15 minutes, its play reported twice 3 s apart.
      played(t + 11 * kMin, 1, "小猪", "video", 11, 1200.0), played(t + 11 * kMin + 3 * kSec, 1, "小猪", "video", 11, 1200.0),
      other(t + 26 * kMin, "open_app"),
      // A book open for 12 minutes, 18 pages turned; a play before its reading ends where the reading began.
      played(t + 28 * kMin, 1, "小猪", "video", 12, 1200.0), bookClosed(t + 42 * kMin, 9, "小熊绘本", 18, 720),
      // A one-minute episode played to its end and played again at once: two plays.
      played(t + 50 * kMin, 1, "小猪", "video", 13, 60.0), other(t + 51 * kMin, "complete"),
      played(t + 51 * kMin + 2 * kSec, 1, "小猪", "video", 13, 60.0), other(t + 53 * kMin, "exit"),
  };
  auto r = buildWatchReport(events, {}, now, 14, utcDate);
  const ReportDay& today = r.days.back();
  // 10 (music) + 15 + 2 (until the reading began) + 1 + 1.
  EXPECT_EQ(today.minutes, 29);
  // Two reports of the same episode 2 or 3 seconds apart are one play, so the album and episode 11
  // count once each. Episode 12 adds one, and episode 13 adds two because a "complete" lies
  // between its reports: 1 + 1 + 1 + 2 = 5.
  EXPECT_EQ(today.plays, 5);
  EXPECT_EQ(today.appOpens, 3);
  // Reading is kept apart from watching: these 12 minutes are not part of the 29 above, yet the
  // book takes its place in the top list by them.
  EXPECT_EQ(today.readingMinutes, 12);
  EXPECT_EQ(today.pagesTurned, 18);
  ASSERT_EQ(r.topWeek.size(), 3u);
  std::vector<std::tuple<std::string, std::string, int, int>> top;
  for (const auto& c : r.topWeek) top.emplace_back(c.title, c.type, c.minutes, c.pagesTurned);
  // "小猪" gathers its three episodes: 15 + 2 + 1 + 1 = 19 minutes.
  EXPECT_EQ(top, (std::vector<std::tuple<std::string, std::string, int, int>>{
                     {"小猪", "video", 19, 0}, {"小熊绘本", "book", 12, 18}, {"儿歌", "music", 10, 0}}));
  // The other 13 days must stay empty, so nothing spills over into a neighbouring day.
  for (std::size_t i = 0; i + 1 < r.days.size(); ++i) EXPECT_EQ(r.days[i].plays + r.days[i].appOpens, 0);
}

TEST(WatchReport, TheTopListKeepsTheFirstOfEveryKind) {
  const std::int64_t t = kToday + 8 * kHour;
  std::vector<PlayEvent> events;
  // Six video collections watched 20 to 15 minutes, a music one 5 and a book 2.
  for (int i = 0; i < 6; ++i) {
    // Each collection has its own id though all share a title, so they must be told apart by id.
    // The hour-long duration keeps the cap out of play, and the "exit" decides the minutes: 20 -
    // i.
    events.push_back(played(t + i * kHour, 100 + i, "动画", "video", 1000 + i, 3600.0));
    events.push_back(other(t + i * kHour + (20 - i) * kMin, "exit"));
  }
  events.push_back(played(t + 7 * kHour, 7, "儿歌", "music", 70, 3600.0));
  events.push_back(other(t + 7 * kHour + 5 * kMin, "exit"));
  events.push_back(bookClosed(t + 8 * kHour, 8, "绘本", 6, 120));
  auto r = buildWatchReport(events, {}, kToday + 20 * kHour, 14, utcDate);
  std::vector<std::string> kinds;
  for (const auto& c : r.topWeek) kinds.push_back(c.type);
  // Five videos are listed and the sixth, with 15 minutes, is left out, although music with 5 and
  // the book with 2 are kept. A list cut by minutes alone would show the children's videos and
  // hide the other kinds.
  EXPECT_EQ(kinds, (std::vector<std::string>{"video", "video", "video", "video", "video", "music", "book"}));
}
