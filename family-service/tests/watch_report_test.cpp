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

std::string utcDate(std::int64_t ms) {
  GUniquePtr<GDateTime> d(g_date_time_new_from_unix_utc(ms / 1000));
  GCharPtr t(g_date_time_format(d.get(), "%Y-%m-%d"));
  return t.get();
}

PlayEvent ev(std::int64_t at, const char* action, std::optional<std::int64_t> collection = 1,
             const char* title = "小猪", std::optional<double> duration = std::nullopt) {
  return {at, action, collection, title, duration};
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
  auto r = buildWatchReport(events, shots, now, 14, utcDate);
  ASSERT_EQ(r.days.size(), 14u);
  EXPECT_EQ(r.days.front().date, "2026-12-03");
  EXPECT_EQ(r.days.back().date, "2026-12-16");
  std::vector<int> minutes;
  for (const auto& d : r.days) minutes.push_back(d.minutes);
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
  std::vector<ReportDay> days = {{"2026-12-15", 15, 0, 0}, {"2026-12-16", 45, 0, 0}, {"<x>", 0, 0, 0}};
  std::string svg = renderWatchChart(days, 30);
  std::regex bar(R"re(<rect class="bar" data-date="([^"]*)" data-minutes="(\d+)" x="[\d.]+" y="([\d.]+)" width="[\d.]+" height="([\d.]+)")re");
  std::vector<std::pair<int, double>> bars;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it)
    bars.emplace_back(std::stoi((*it)[2]), std::stod((*it)[4]));
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_NEAR(bars[1].second / bars[0].second, 3.0, 0.02);  // heights in proportion
  EXPECT_EQ(bars[2].second, 0);
  EXPECT_NE(svg.find("data-date=\"&lt;x&gt;\""), std::string::npos);  // escaped
  EXPECT_NE(svg.find("<line class=\"allowance\" data-minutes=\"30\""), std::string::npos);
  EXPECT_EQ(renderWatchChart(days, 0).find("allowance"), std::string::npos);
}

TEST(ParentsPages, EscapeWhatParentsTyped) {
  LibraryCollection lc;
  lc.c.id = 7;
  lc.c.title = "<img src=x onerror=alert(1)>";
  lc.c.type = "video";
  lc.c.coverUrl = "{media}/media/lib/00ff/cover.jpg";
  Episode e;
  e.id = 3;
  e.title = "\"><script>alert(2)</script>";
  e.duration = 65;
  std::string page = renderParentsLayout(lc.c.title, "collections", "<b>n</b>", "<i>e</i>",
                                         renderCollectionBody(lc, "<u>fam</u>", {e}, "tok\"en", 4LL << 30));
  for (const char* raw : {"<img src=x", "<script>", "<b>n", "<i>e", "<u>fam", "tok\"en"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  EXPECT_NE(page.find("src=\"/media/lib/00ff/cover.jpg\""), std::string::npos);
  EXPECT_NE(page.find("1:05"), std::string::npos);
  EXPECT_EQ(ownMediaPath("/media/demo/covers/a.png"), "/media/demo/covers/a.png");
  EXPECT_EQ(ownMediaPath("https://cdn.example/media/a.png"), "");
  EXPECT_NE(page.find("4 GiB"), std::string::npos);
}
