#include "parents/parents_pages.h"

#include "parents/admin_page.h"

#include <cmath>
#include <sstream>

namespace fs {

namespace {

std::string esc(const std::string& s) { return htmlEscape(s); }

// A one-button form.
std::string button(const std::string& action, const std::string& csrf, const std::string& label,
                   const std::string& cls = "") {
  return "<form method=\"post\" class=\"inline\" action=\"" + esc(action) + "\">" + formTokenField(csrf) +
         "<button type=\"submit\"" + (cls.empty() ? "" : " class=\"" + cls + "\"") + ">" + esc(label) +
         "</button></form>";
}

const char* typeLabel(const std::string& type) {
  if (type == "video") return "视频";
  if (type == "music") return "音乐";
  if (type == "book") return "绘本";
  return "其他";
}

std::string agesText(const Collection& c) {
  if (!c.ageMin && !c.ageMax) return "不限";
  return std::to_string(c.ageMin.value_or(0)) + "–" + std::to_string(c.ageMax.value_or(c.ageMin.value_or(0))) + " 岁";
}

std::string kindLabel(const std::string& kind) {
  return kind == "pause" ? "暂停" : kind == "remind" ? "提醒" : kind;
}

} // namespace

std::string sizeText(std::int64_t bytes) {
  if (bytes % (1LL << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return std::to_string(bytes >> 20) + " MiB";
}

std::string durationText(const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "";
  long total = std::lround(*seconds);
  char buf[32];
  if (total >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
  return buf;
}

std::string ownMediaPath(const std::string& storedUrl) {
  static const std::string marker = "{media}/media/";
  if (storedUrl.compare(0, marker.size(), marker) == 0) return storedUrl.substr(7);
  if (storedUrl.compare(0, 7, "/media/") == 0) return storedUrl;  // already a path on the service
  return "";
}

std::string parentsNav(const std::string& active) {
  static const std::pair<const char*, const char*> items[] = {
      {"families", "家庭设置"}, {"collections", "星球"}, {"report", "观看报告"}, {"snapshots", "抓拍"}};
  std::string out = "<nav class=\"parents-nav\">";
  for (auto [key, label] : items) {
    std::string href = std::string("/admin/parent/") + key;
    out += "<a href=\"" + href + "\"" + (active == key ? " aria-current=\"page\"" : "") + ">" + label + "</a>";
  }
  return out + "</nav>\n";
}

std::string renderParentsLayout(const std::string& title, const std::string& active, const std::string& notice,
                                const std::string& error, const std::string& body) {
  std::ostringstream h;
  h << R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" << esc(title) << R"( · 暖豆家长中心</title>
<style>
body{font-family:sans-serif;margin:0 auto;max-width:960px;padding:1rem;background:#FFF8F1;color:#20344E}
h1{font-size:1.6rem} h2{font-size:1.2rem;margin-top:1.6rem}
.parents-nav{display:flex;flex-wrap:wrap;gap:.5rem;margin:.5rem 0 1rem}
.parents-nav a{padding:.35rem .8rem;border-radius:999px;background:#fff;color:#20344E;text-decoration:none;box-shadow:0 2px 0 #E9AC57}
.parents-nav a[aria-current]{background:#F2A541;color:#fff}
.notice{background:#E1F8E9;padding:.6rem 1rem;border-radius:8px} .error{background:#FDE2E1;padding:.6rem 1rem;border-radius:8px}
.card{background:#fff;border-radius:16px;padding:1rem 1.25rem;margin:1rem 0;box-shadow:0 4px 0 #E9AC57}
table{border-collapse:collapse;width:100%;background:#fff} td,th{border-bottom:1px solid #eee;padding:.35rem .4rem;text-align:left;font-size:.9rem;vertical-align:middle}
form.inline{display:inline} button{margin:.1rem;padding:.3rem .6rem;border-radius:8px;border:1px solid #d9c7ad;background:#fff7ea;cursor:pointer}
button.danger{border-color:#e7a29b;background:#fdecea} input[type=text]{width:12rem;max-width:100%} input[type=number]{width:4rem}
img.thumb{width:64px;height:48px;object-fit:cover;border-radius:6px;background:#eee;display:block}
.hidden-row{opacity:.55} .muted{color:#8a8f98} .passcode{font-size:2.4rem;letter-spacing:.3rem;font-weight:bold}
.shots{display:flex;flex-wrap:wrap;gap:.75rem} .shots figure{margin:0;background:#fff;padding:.5rem;border-radius:8px}
.shots img{width:200px;max-width:100%;height:auto;display:block}
.watch-chart{width:100%;height:auto;background:#fff;border-radius:12px}
.table-wrap{overflow-x:auto}
@media (max-width:600px){td,th{font-size:.8rem;padding:.25rem} .col-type,.col-ages{display:none} input[type=text]{width:8rem}}
</style></head><body>
<h1>暖豆 · 家长中心</h1>
)" << parentsNav(active);
  if (!notice.empty()) h << "<p class=\"notice\" role=\"status\">" << esc(notice) << "</p>\n";
  if (!error.empty()) h << "<p class=\"error\" role=\"alert\">" << esc(error) << "</p>\n";
  h << body << "</body></html>\n";
  return h.str();
}

std::string renderCollectionsBody(const std::vector<FamilyCollections>& families, const std::string& csrf) {
  std::ostringstream h;
  if (families.empty()) h << "<p class=\"muted\">还没有家庭。</p>\n";
  for (const auto& f : families) {
    std::string fid = std::to_string(f.family.id);
    h << "<section class=\"card\" id=\"family-" << fid << "\"><h2>家庭 #" << fid << " · "
      << esc(f.family.settings.nickname.empty() ? "（未命名）" : f.family.settings.nickname) << " 的星球</h2>\n";
    if (f.collections.empty()) h << "<p class=\"muted\">还没有星球。</p>\n";
    else {
      h << "<div class=\"table-wrap\"><table class=\"collections\"><thead><tr><th>封面</th><th>名称</th>"
           "<th class=\"col-type\">类型</th><th class=\"col-ages\">年龄</th><th>集数</th><th>操作</th></tr></thead><tbody>\n";
      for (const auto& lc : f.collections) {
        const auto& c = lc.c;
        std::string id = std::to_string(c.id), base = "/admin/parent/collections/" + id;
        std::string cover = ownMediaPath(c.coverUrl);
        h << "<tr class=\"collection" << (lc.hidden ? " hidden-row" : "") << "\" data-id=\"" << id << "\"><td>"
          << (cover.empty() ? "<span class=\"thumb muted\">无</span>"
                            : "<img class=\"thumb\" alt=\"\" loading=\"lazy\" src=\"" + esc(cover) + "\">")
          << "</td><td><a class=\"title\" href=\"" << base << "\">" << esc(c.title) << "</a>"
          << (lc.hidden ? " <span class=\"muted\">（已隐藏）</span>" : "") << "</td><td class=\"col-type\">"
          << typeLabel(c.type) << "</td><td class=\"col-ages\">" << esc(agesText(c)) << "</td><td>" << c.episodeCount
          << "</td><td>" << button(base + "/move-up", csrf, "↑") << button(base + "/move-down", csrf, "↓")
          << button(base + (lc.hidden ? "/show" : "/hide"), csrf, lc.hidden ? "显示" : "隐藏")
          << button(base + "/delete", csrf, "删除", "danger") << "</td></tr>\n";
      }
      h << "</tbody></table></div>\n";
    }
    h << "<form method=\"post\" class=\"new-collection\" action=\"/admin/parent/families/" << fid
      << "/collections\">" << formTokenField(csrf)
      << "<label>新星球 <input type=\"text\" name=\"title\" maxlength=\"60\" required></label> "
         "<select name=\"type\"><option value=\"video\">视频</option><option value=\"music\">音乐</option>"
         "<option value=\"book\">绘本</option></select> <button type=\"submit\">新建</button></form>\n</section>\n";
  }
  return h.str();
}

std::string renderCollectionBody(const LibraryCollection& lc, const std::string& familyName,
                                 const std::vector<Episode>& episodes, const std::string& csrf,
                                 std::int64_t uploadLimit) {
  const auto& c = lc.c;
  std::string base = "/admin/parent/collections/" + std::to_string(c.id);
  std::ostringstream h;
  std::string cover = ownMediaPath(c.coverUrl);
  h << "<p><a href=\"/admin/parent/collections\">← 全部星球</a></p>\n";
  h << "<section class=\"card collection-detail\"><h2>" << esc(c.title) << "</h2><p class=\"muted\">"
    << esc(familyName) << " · " << typeLabel(c.type) << " · " << esc(agesText(c)) << " · " << episodes.size()
    << " 集" << (lc.hidden ? " · 已隐藏" : "") << "</p>\n";
  if (!cover.empty()) h << "<img class=\"thumb\" alt=\"封面\" src=\"" << esc(cover) << "\">\n";
  h << "<form method=\"post\" action=\"" << base << "/rename\">" << formTokenField(csrf)
    << "<label>名称 <input type=\"text\" name=\"title\" maxlength=\"60\" required value=\"" << esc(c.title)
    << "\"></label> <button type=\"submit\">改名</button></form>\n";
  h << "<form method=\"post\" action=\"" << base << "/ages\">" << formTokenField(csrf)
    << "<label>年龄 <input type=\"number\" name=\"ageMin\" min=\"0\" max=\"18\" value=\""
    << (c.ageMin ? std::to_string(*c.ageMin) : "") << "\"> 到 <input type=\"number\" name=\"ageMax\" min=\"0\" max=\"18\" value=\""
    << (c.ageMax ? std::to_string(*c.ageMax) : "") << "\"> 岁</label> <span class=\"muted\">都留空 = 不限</span> "
    << "<button type=\"submit\">保存年龄</button></form>\n";
  h << "<form method=\"post\" enctype=\"multipart/form-data\" action=\"" << base << "/cover\">" << formTokenField(csrf)
    << "<label>封面 <input type=\"file\" name=\"file\" accept=\"image/*\" required></label> "
       "<button type=\"submit\">换封面</button></form>\n</section>\n";

  h << "<section class=\"card\"><h2>剧集</h2>\n";
  if (episodes.empty()) h << "<p class=\"muted\">还没有剧集。</p>\n";
  else {
    h << "<div class=\"table-wrap\"><table class=\"episodes\"><thead><tr><th>#</th><th>封面</th><th>名称</th><th>时长</th>"
         "<th>操作</th></tr></thead><tbody>\n";
    for (const auto& e : episodes) {
      std::string eb = "/admin/parent/episodes/" + std::to_string(e.id);
      std::string ecover = ownMediaPath(e.coverUrl);
      h << "<tr class=\"episode\" data-id=\"" << e.id << "\"><td>" << e.episodeNumber << "</td><td>"
        << (ecover.empty() ? "" : "<img class=\"thumb\" alt=\"\" loading=\"lazy\" src=\"" + esc(ecover) + "\">")
        << "</td><td><form method=\"post\" class=\"inline rename\" action=\"" << eb << "/rename\">" << formTokenField(csrf)
        << "<input type=\"text\" name=\"title\" maxlength=\"60\" required aria-label=\"名称\" value=\"" << esc(e.title)
        << "\"> <button type=\"submit\">改名</button></form></td><td>" << esc(durationText(e.duration)) << "</td><td>"
        << button(eb + "/move-up", csrf, "↑") << button(eb + "/move-down", csrf, "↓")
        << button(eb + "/delete", csrf, "删除", "danger") << "</td></tr>\n";
    }
    h << "</tbody></table></div>\n";
  }
  const char* accept = c.type == "book" ? "application/pdf,.pdf" : c.type == "music" ? "audio/*" : "video/*";
  h << "<form method=\"post\" class=\"upload\" enctype=\"multipart/form-data\" action=\"" << base << "/episodes\">"
    << formTokenField(csrf) << "<label>添加剧集 <input type=\"file\" name=\"file\" multiple required accept=\"" << accept
    << "\"></label> <button type=\"submit\">上传</button> <span class=\"muted\">每次最多 " << sizeText(uploadLimit)
    << "；播放器放不了的格式会自动转换</span></form>\n</section>\n";
  return h.str();
}

std::string renderReportBody(const std::vector<FamilyReport>& reports) {
  std::ostringstream h;
  if (reports.empty()) h << "<p class=\"muted\">还没有家庭。</p>\n";
  for (const auto& r : reports) {
    const auto& s = r.family.settings;
    h << "<section class=\"card report\" id=\"report-" << r.family.id << "\"><h2>"
      << esc(s.nickname.empty() ? "（未命名）" : s.nickname) << " · 最近 " << r.report.days.size()
      << " 天的观看分钟数</h2>\n"
      << renderWatchChart(r.report.days, s.dailyPlayMinutes);
    h << "<h3>本周最常看的星球</h3>\n";
    if (r.report.topWeek.empty()) h << "<p class=\"muted\">这周还没有观看记录。</p>\n";
    else {
      h << "<ol class=\"top-week\">";
      for (const auto& t : r.report.topWeek)
        h << "<li>" << esc(t.title.empty() ? "（已删除的星球）" : t.title) << " · " << t.minutes << " 分钟</li>";
      h << "</ol>\n";
    }
    h << "<h3>每天的距离提醒和暂停</h3>\n<div class=\"table-wrap\"><table class=\"per-day\"><thead><tr><th>日期</th>"
         "<th>观看分钟</th><th>距离提醒</th><th>距离暂停</th></tr></thead><tbody>\n";
    for (auto it = r.report.days.rbegin(); it != r.report.days.rend(); ++it)
      h << "<tr data-date=\"" << esc(it->date) << "\"><td>" << esc(it->date) << "</td><td>" << it->minutes
        << "</td><td class=\"reminders\">" << it->reminders << "</td><td class=\"pauses\">" << it->pauses
        << "</td></tr>\n";
    h << "</tbody></table></div></section>\n";
  }
  return h.str();
}

std::string renderSnapshotsBody(const std::vector<Snapshot>& snapshots, const std::string& csrf) {
  std::ostringstream h;
  if (snapshots.empty()) return "<p class=\"muted\">还没有抓拍。</p>\n";
  h << "<div class=\"shots\">\n";
  for (const auto& s : snapshots) {
    h << "<figure class=\"shot\" data-id=\"" << s.id << "\"><img src=\"/admin/parent/snapshots/" << s.id
      << "\" alt=\"抓拍 " << s.id << "\" loading=\"lazy\"><figcaption>" << esc(formatTime(s.at)) << " · "
      << esc(s.familyNickname) << "<br>" << esc(kindLabel(s.kind)) << " · " << esc(numberText(s.distanceCm))
      << " 厘米 · " << esc(s.deviceClass) << "<br>"
      << button("/admin/parent/snapshots/" + std::to_string(s.id) + "/delete", csrf, "删除", "danger")
      << "</figcaption></figure>\n";
  }
  h << "</div>\n";
  return h.str();
}

std::string renderPasscodeBody(const Family& family, const std::string& passcode) {
  std::ostringstream h;
  h << "<section class=\"card\"><h2>" << esc(family.settings.nickname) << " 的新口令</h2>"
    << "<p class=\"passcode\" id=\"new-passcode\">" << esc(passcode) << "</p>"
    << "<p>请记下来告诉孩子。口令只保存加密后的形式，离开这个页面后不会再显示。</p>"
    << "<p><a href=\"/admin/parent/families\">返回家庭设置</a></p></section>\n";
  return h.str();
}

} // namespace fs
