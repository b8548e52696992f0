/*
 * Builds the HTML of the parents' pages as strings and does not itself read or change any records.
 * The render functions ending in Body return fragments whose record texts are already escaped, and
 * renderParentsLayout inserts such a fragment as it is, so escaping has to happen while the
 * fragment is built. Changes travel as form posts carrying the CSRF token, put together by the
 * small helpers at the top. The class names and data attributes written here are also what the
 * layout's style sheet and the script from uploadScript look for, so they have to change together.
 */
#include "parents/parents_pages.h"

#include "parents/admin_page.h"

#include <cmath>
#include <sstream>

namespace fs {

namespace {

// The result goes into element text and into double-quoted attribute values alike, so htmlEscape
// has to cover quotes as well as angle brackets.
std::string esc(const std::string& s) { return htmlEscape(s); }

// In the upload forms this field stands ahead of the file input, so the token also comes ahead of
// the file data in the multipart body.
std::string csrfField(const std::string& csrf) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + esc(csrf) + "\">";
}

// A one-button form.
std::string button(const std::string& action, const std::string& csrf, const std::string& label,
                   const std::string& cls = "") {
  // The action is a POST with the token, since a plain link would send a GET without it. cls is
  // inserted unescaped and must therefore be a fixed class name; an empty one leaves the attribute
  // out.
  return "<form method=\"post\" class=\"inline\" action=\"" + esc(action) + "\">" + csrfField(csrf) +
         "<button type=\"submit\"" + (cls.empty() ? "" : " class=\"" + cls + "\"") + ">" + esc(label) +
         "</button></form>";
}

// The way to a delete's confirmation page.
std::string deleteLink(const std::string& base) {
  // A GET link that changes nothing by itself; the form that posts the delete is on the page from
  // renderDeleteConfirmBody.
  return "<a class=\"button danger\" href=\"" + esc(base) + "/delete\">删除</a>";
}

// Returns fixed text, so callers insert it without escaping. An unknown or empty type becomes 其他.
const char* typeLabel(const std::string& type) {
  if (type == "video") return "视频";
  if (type == "music") return "音乐";
  if (type == "book") return "绘本";
  return "其他";
}

// A missing lower bound counts as 0 and a missing upper bound repeats the lower one, so a maximum
// of 6 alone reads 0–6 岁. The first test asks whether the bounds are set, not whether they are
// zero: a stored 0 does not turn into 不限.
std::string agesText(const Collection& c) {
  if (!c.ageMin && !c.ageMax) return "不限";
  return std::to_string(c.ageMin.value_or(0)) + "–" + std::to_string(c.ageMax.value_or(c.ageMin.value_or(0))) + " 岁";
}

// An unknown kind comes back as it was stored, so the caller has to escape the result.
std::string kindLabel(const std::string& kind) {
  return kind == "pause" ? "暂停" : kind == "remind" ? "提醒" : kind;
}

// The parts an upload form's script shows while it sends; hidden without script.
std::string uploadProgress() {
  // uploadScript looks these parts up inside the form by button.cancel, .progress-line, progress
  // and .upload-status and expects all of them, so a form marked data-upload needs this whole
  // block. The polite live region lets a screen reader announce the changing status.
  return " <button type=\"button\" class=\"cancel\" hidden>取消</button>"
         " <span class=\"progress-line\" hidden><progress max=\"1\" value=\"0\"></progress>"
         " <span class=\"upload-status\" role=\"status\" aria-live=\"polite\"></span></span>";
}

// Default stream formatting drops the trailing zeros that std::to_string would print: 35.0 gives
// 35 and 42.5 gives 42.5. It keeps six significant digits.
std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

} // namespace

// Whole multiples of 1 GiB are shown in GiB, everything else in MiB rounded down: 4294967296 bytes
// give 4 GiB, while 1610612736 bytes (1.5 GiB) give 1536 MiB.
std::string sizeText(std::int64_t bytes) {
  if (bytes % (1LL << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return std::to_string(bytes >> 20) + " MiB";
}

// NaN, infinity and negative values count as unknown. The test has to come before lround, which
// has no defined result for NaN or infinity.
std::string durationText(const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return "";
  // Rounding to whole seconds before splitting lets a carry reach the minutes: 59.6 becomes 60 and
  // prints as 1:00, not 0:60.
  long total = std::lround(*seconds);
  char buf[32];
  // 3725 seconds print as 1:02:05, since 3725 / 60 is 62 and 62 % 60 is 2. Below an hour the
  // minutes are not padded, so 65 seconds print as 1:05.
  if (total >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
  return buf;
}

// An empty result makes the callers leave the picture out or show a placeholder, so these pages do
// not load pictures from URLs of any other form.
std::string ownMediaPath(const std::string& storedUrl) {
  static const std::string marker = "{media}/media/";
  // The placeholder {media} is 7 characters long, so substr(7) removes just that:
  // {media}/media/a.jpg becomes /media/a.jpg. For a URL shorter than the marker, compare() simply
  // reports a difference.
  if (storedUrl.compare(0, marker.size(), marker) == 0) return storedUrl.substr(7);
  if (storedUrl.compare(0, 7, "/media/") == 0) return storedUrl;  // already a path on the service
  return "";
}

// An active value that matches no key leaves every link unmarked.
std::string parentsNav(const std::string& active) {
  // Each key is both the last part of the link's path and the value that active is compared with,
  // so renaming one affects the route and the callers' argument together.
  static const std::pair<const char*, const char*> items[] = {
      {"families", "家庭设置"}, {"collections", "星球"}, {"report", "观看报告"}, {"snapshots", "抓拍"},
      {"devices", "连接新设备"}};
  std::string out = "<nav class=\"parents-nav\">";
  for (auto [key, label] : items) {
    std::string href = std::string("/admin/parent/") + key;
    out += "<a href=\"" + href + "\"" + (active == key ? " aria-current=\"page\"" : "") + ">" + label + "</a>";
  }
  return out + "</nav>\n";
}

// title, notice and error arrive as plain text and are escaped here; a caller that escaped them
// first would make the entities visible on the page.
std::string renderParentsLayout(const std::string& title, const std::string& active, const std::string& notice,
                                const std::string& error, const std::string& body) {
  std::ostringstream h;
  // The [hidden] rule needs its !important: .progress-line sets display:inline-flex, which would
  // otherwise show the line in spite of its hidden attribute. At 600px and below, the rows of
  // table.list turn into cards, the header row disappears and each cell's data-label stands in for
  // it, so a new column needs that attribute to stay labelled.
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
form.inline{display:inline}
button,a.button{display:inline-block;margin:.1rem;padding:.3rem .6rem;border-radius:8px;border:1px solid #d9c7ad;background:#fff7ea;cursor:pointer;color:#20344E;text-decoration:none;font-size:.85rem;line-height:1.3;white-space:nowrap;word-break:keep-all}
button.danger,a.button.danger{border-color:#e7a29b;background:#fdecea}
button:disabled{opacity:.55;cursor:not-allowed} input[type=text]{width:12rem;max-width:100%} input[type=number]{width:4rem}
img.thumb{width:64px;height:48px;object-fit:cover;border-radius:6px;background:#eee;display:block}
.hidden-row{opacity:.55} .muted{color:#8a8f98} .passcode{font-size:2.4rem;letter-spacing:.3rem;font-weight:bold}
.shots{display:flex;flex-wrap:wrap;gap:.75rem} .shots figure{margin:0;background:#fff;padding:.5rem;border-radius:8px}
.shots img{width:200px;max-width:100%;height:auto;display:block}
.watch-chart{width:100%;height:auto;background:#fff;border-radius:12px}
.table-wrap{overflow-x:auto}
[hidden]{display:none!important} .progress-line{display:inline-flex;align-items:center;gap:.4rem;flex-wrap:wrap}
progress{width:12rem;max-width:100%} .upload-status.failed{color:#b3261e}
@media (max-width:600px){
body{padding:.6rem} .card{padding:.8rem .9rem}
table.list,table.list tbody{display:block;background:none} table.list thead{display:none}
table.list tr{display:block;background:#fff;border:1px solid #f0e4d2;border-radius:12px;margin:.5rem 0;padding:.5rem .7rem}
table.list td{display:block;border:0;padding:.15rem 0;font-size:.95rem}
table.list td[data-label]::before{content:attr(data-label) "：";color:#8a8f98}
table.list td.actions{display:flex;flex-wrap:wrap;gap:.3rem;padding-top:.35rem}
table.list td.cover{float:right;margin-left:.5rem}
table.per-day td{display:inline-block;margin-right:.9rem} table.per-day td.date{display:block;font-weight:bold}
input[type=text]{width:100%;box-sizing:border-box} form.rename{display:flex;gap:.3rem} form.rename input{flex:1}
.watch-chart text{font-size:26px} .watch-chart text.axis{font-size:22px} .watch-chart text.day.alt{display:none}
}
</style></head><body>
<h1>暖豆 · 家长中心</h1>
)" << parentsNav(active);
  // An empty notice or error produces no box. errorOf in uploadScript searches a failed upload's
  // answer for the first element of class error, and the error box comes ahead of the body, so its
  // text is the one found.
  if (!notice.empty()) h << "<p class=\"notice\" role=\"status\">" << esc(notice) << "</p>\n";
  if (!error.empty()) h << "<p class=\"error\" role=\"alert\">" << esc(error) << "</p>\n";
  h << body << "</body></html>\n";
  return h.str();
}

// A family without collections still gets its section and the form for a first one. The section's
// id, such as family-3, gives links a place to jump to.
std::string renderCollectionsBody(const std::vector<FamilyCollections>& families, const std::string& csrf) {
  std::ostringstream h;
  if (families.empty()) h << "<p class=\"muted\">还没有家庭。</p>\n";
  for (const auto& f : families) {
    std::string fid = std::to_string(f.family.id);
    h << "<section class=\"card\" id=\"family-" << fid << "\"><h2>家庭 #" << fid << " · "
      << esc(f.family.settings.nickname.empty() ? "（未命名）" : f.family.settings.nickname) << " 的星球</h2>\n";
    if (f.collections.empty()) h << "<p class=\"muted\">还没有星球。</p>\n";
    else {
      h << "<div class=\"table-wrap\"><table class=\"collections list\"><thead><tr><th>封面</th><th>名称</th>"
           "<th class=\"col-type\">类型</th><th class=\"col-ages\">年龄</th><th>集数</th><th>操作</th></tr></thead><tbody>\n";
      for (const auto& lc : f.collections) {
        const auto& c = lc.c;
        std::string id = std::to_string(c.id), base = "/admin/parent/collections/" + id;
        // Empty when the cover is not one of the service's own media paths; the row then shows 无
        // in place of a picture.
        std::string cover = ownMediaPath(c.coverUrl);
        // A hidden collection stays in the parents' list, dimmed and marked, because its row
        // carries the button that shows it again. The same slot holds the hide button while the
        // collection is visible.
        h << "<tr class=\"collection" << (lc.hidden ? " hidden-row" : "") << "\" data-id=\"" << id << "\"><td class=\"cover\">"
          << (cover.empty() ? "<span class=\"thumb muted\">无</span>"
                            : "<img class=\"thumb\" alt=\"\" loading=\"lazy\" src=\"" + esc(cover) + "\">")
          << "</td><td><a class=\"title\" href=\"" << base << "\">" << esc(c.title) << "</a>"
          << (lc.hidden ? " <span class=\"muted\">（已隐藏）</span>" : "") << "</td><td class=\"col-type\" data-label=\"类型\">"
          << typeLabel(c.type) << "</td><td class=\"col-ages\" data-label=\"年龄\">" << esc(agesText(c))
          << "</td><td data-label=\"集数\">" << c.episodeCount << "</td><td class=\"actions\">" << button(base + "/move-up", csrf, "↑") << button(base + "/move-down", csrf, "↓")
          << button(base + (lc.hidden ? "/show" : "/hide"), csrf, lc.hidden ? "显示" : "隐藏")
          << deleteLink(base) << "</td></tr>\n";
      }
      h << "</tbody></table></div>\n";
    }
    // The path names the family, so the form has no field for it. The option values are the
    // strings that typeLabel and the accept choice in renderCollectionBody test for. required and
    // maxlength act in the browser alone, so the receiving handler cannot rely on them.
    h << "<form method=\"post\" class=\"new-collection\" action=\"/admin/parent/families/" << fid
      << "/collections\">" << csrfField(csrf)
      << "<label>新星球 <input type=\"text\" name=\"title\" maxlength=\"60\" required></label> "
         "<select name=\"type\"><option value=\"video\">视频</option><option value=\"music\">音乐</option>"
         "<option value=\"book\">绘本</option></select> <button type=\"submit\">新建</button></form>\n</section>\n";
  }
  return h.str();
}

// uploadLimit is in bytes and is only displayed here, not enforced. The number of episodes in the
// heading is the size of the list passed in, while renderCollectionsBody shows the collection's
// own episodeCount.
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
  h << "<form method=\"post\" action=\"" << base << "/rename\">" << csrfField(csrf)
    << "<label>名称 <input type=\"text\" name=\"title\" maxlength=\"60\" required value=\"" << esc(c.title)
    << "\"></label> <button type=\"submit\">改名</button></form>\n";
  // An unset bound gives an empty field and a stored 0 gives 0, so posting the form unchanged
  // sends back the same state. A cleared field arrives as an empty string.
  h << "<form method=\"post\" action=\"" << base << "/ages\">" << csrfField(csrf)
    << "<label>年龄 <input type=\"number\" name=\"ageMin\" min=\"0\" max=\"18\" value=\""
    << (c.ageMin ? std::to_string(*c.ageMin) : "") << "\"> 到 <input type=\"number\" name=\"ageMax\" min=\"0\" max=\"18\" value=\""
    << (c.ageMax ? std::to_string(*c.ageMax) : "") << "\"> 岁</label> <span class=\"muted\">都留空 = 不限</span> "
    << "<button type=\"submit\">保存年龄</button></form>\n";
  // data-upload is the attribute uploadScript attaches to. The form also has to work when posted
  // without script, hence the multipart encoding: without it the browser would send the file's
  // name instead of its content.
  h << "<form method=\"post\" class=\"cover\" data-upload enctype=\"multipart/form-data\" action=\"" << base
    << "/cover\">" << csrfField(csrf)
    << "<label>封面 <input type=\"file\" name=\"file\" accept=\"image/*\" required></label> "
       "<button type=\"submit\">换封面</button>"
    << uploadProgress() << "</form>\n</section>\n";

  h << "<section class=\"card\"><h2>剧集</h2>\n";
  if (episodes.empty()) h << "<p class=\"muted\">还没有剧集。</p>\n";
  else {
    h << "<div class=\"table-wrap\"><table class=\"episodes list\"><thead><tr><th>#</th><th>封面</th><th>名称</th><th>时长</th>"
         "<th>操作</th></tr></thead><tbody>\n";
    // Rows follow the order of the vector and print the stored episodeNumber without sorting, so
    // the caller has to pass the episodes in the order they should appear.
    for (const auto& e : episodes) {
      // Episode actions are addressed by the episode's id alone; the collection's id is not part
      // of the path.
      std::string eb = "/admin/parent/episodes/" + std::to_string(e.id);
      std::string ecover = ownMediaPath(e.coverUrl);
      h << "<tr class=\"episode\" data-id=\"" << e.id << "\"><td data-label=\"第几集\">" << e.episodeNumber << "</td><td class=\"cover\">"
        << (ecover.empty() ? "" : "<img class=\"thumb\" alt=\"\" loading=\"lazy\" src=\"" + esc(ecover) + "\">")
        << "</td><td><form method=\"post\" class=\"inline rename\" action=\"" << eb << "/rename\">" << csrfField(csrf)
        << "<input type=\"text\" name=\"title\" maxlength=\"60\" required aria-label=\"名称\" value=\"" << esc(e.title)
        << "\"> <button type=\"submit\">改名</button></form></td><td data-label=\"时长\">" << esc(durationText(e.duration))
        << "</td><td class=\"actions\">"
        << button(eb + "/move-up", csrf, "↑") << button(eb + "/move-down", csrf, "↓")
        << deleteLink(eb) << "</td></tr>\n";
    }
    h << "</tbody></table></div>\n";
  }
  // accept steers the browser's file picker but does not limit what can be sent. Any type other
  // than book or music, an unknown one included, falls back to video.
  const char* accept = c.type == "book" ? "application/pdf,.pdf" : c.type == "music" ? "audio/*" : "video/*";
  // With multiple, all chosen files go out in one request, each as its own part named file. The
  // hint therefore gives the limit per upload, not per file.
  h << "<form method=\"post\" class=\"upload\" data-upload enctype=\"multipart/form-data\" action=\"" << base
    << "/episodes\">" << csrfField(csrf) << "<label>添加剧集 <input type=\"file\" name=\"file\" multiple required accept=\""
    << accept << "\"></label> <button type=\"submit\">上传</button>" << uploadProgress()
    << " <span class=\"muted\">每次最多 " << sizeText(uploadLimit)
    << "；播放器放不了的格式会自动转换</span></form>\n</section>\n";
  return h.str();
}

// Describes the delete and asks for confirmation; nothing is removed here. The counts and titles
// are those the caller gathered for this preview.
std::string renderDeleteConfirmBody(const DeletePreview& p, const std::string& csrf) {
  std::ostringstream h;
  // Holds markup and goes into the page unescaped, which works because its one variable part is a
  // number.
  std::string files = p.files > 0 ? "连同 <b class=\"file-count\">" + std::to_string(p.files) + "</b> 个文件"
                                  : "没有要删除的文件";
  h << "<section class=\"card confirm-delete\" data-files=\"" << p.files << "\">";
  if (p.collection) {
    h << "<h2>删除星球「" << esc(p.title) << "」？</h2>\n<p class=\"what-goes\">将删除星球「" << esc(p.title)
      << "」和它的 <b class=\"episode-count\">" << p.episodeTitles.size() << "</b> 集，" << files
      << "。删除后不能恢复，孩子那边马上就看不到了。</p>\n";
    if (!p.episodeTitles.empty()) {
      // A long collection lists its first 30 titles and counts the rest: 45 episodes give 30
      // entries and a line naming 15 more. The subtraction below runs only when the size exceeds
      // kListed, so the unsigned result cannot wrap.
      constexpr std::size_t kListed = 30;
      h << "<ol class=\"goes\">";
      for (std::size_t i = 0; i < p.episodeTitles.size() && i < kListed; ++i) h << "<li>" << esc(p.episodeTitles[i]) << "</li>";
      h << "</ol>\n";
      if (p.episodeTitles.size() > kListed)
        h << "<p class=\"muted\">……还有 " << p.episodeTitles.size() - kListed << " 集</p>\n";
    }
  } else {
    h << "<h2>删除第 " << p.episodeNumber << " 集「" << esc(p.title) << "」？</h2>\n<p class=\"what-goes\">将从星球「"
      << esc(p.collectionTitle) << "」删除这一集，" << files << "。删除后不能恢复。</p>\n";
  }
  // The confirm field with the value yes lets the receiver tell this post from one that skipped
  // the page. action and back are passed as plain paths and escaped here. Cancelling is a link and
  // sends no form.
  h << "<form method=\"post\" class=\"inline confirm\" action=\"" << esc(p.action) << "\">" << csrfField(csrf)
    << "<input type=\"hidden\" name=\"confirm\" value=\"yes\"><button type=\"submit\" class=\"danger\">确认删除</button></form> "
    << "<a class=\"button\" href=\"" << esc(p.back) << "\">取消</a></section>\n";
  return h.str();
}

// Expects each report as buildWatchReport returns it, with the days oldest first and topWeek
// already ranked. dailyPlayMinutes becomes the chart's allowance, where 0 or less draws no limit
// line.
std::string renderReportBody(const std::vector<FamilyReport>& reports) {
  std::ostringstream h;
  if (reports.empty()) h << "<p class=\"muted\">还没有家庭。</p>\n";
  for (const auto& r : reports) {
    const auto& s = r.family.settings;
    h << "<section class=\"card report\" id=\"report-" << r.family.id << "\"><h2>"
      << esc(s.nickname.empty() ? "（未命名）" : s.nickname) << " · 最近 " << r.report.days.size()
      << " 天的观看分钟数</h2>\n"
      << renderWatchChart(r.report.days, s.dailyPlayMinutes);
    // Adds up minutes already rounded per day, so the totals agree with the table below: two days
    // of 90 seconds count as 2 + 2 = 4 minutes, although 180 seconds are 3. Reminders and pauses
    // are not summed.
    ReportDay sum;
    for (const auto& d : r.report.days) {
      sum.minutes += d.minutes;
      sum.plays += d.plays;
      sum.readingMinutes += d.readingMinutes;
      sum.pagesTurned += d.pagesTurned;
      sum.appOpens += d.appOpens;
    }
    h << "<p class=\"totals\">合计：观看 <b class=\"total-minutes\">" << sum.minutes << "</b> 分钟，播放 <b class=\"total-plays\">"
      << sum.plays << "</b> 次；读绘本 <b class=\"total-reading\">" << sum.readingMinutes << "</b> 分钟，翻了 <b class=\"total-pages\">"
      << sum.pagesTurned << "</b> 页；打开应用 <b class=\"total-opens\">" << sum.appOpens << "</b> 次。</p>\n";
    h << "<h3>本周最常看的星球</h3>\n";
    // topWeek covers the last 7 times 24 hours however many days the chart spans, so this list can
    // be empty while older days still have bars.
    if (r.report.topWeek.empty()) h << "<p class=\"muted\">这周还没有观看记录。</p>\n";
    else {
      h << "<ol class=\"top-week\">";
      for (const auto& t : r.report.topWeek) {
        // An empty title is presented as a deleted collection. An empty type drops the label
        // together with its separator, so 其他 does not appear for it.
        h << "<li data-type=\"" << esc(t.type) << "\">" << esc(t.title.empty() ? "（已删除的星球）" : t.title) << " · "
          << (t.type.empty() ? "" : std::string(typeLabel(t.type)) + " · ") << t.minutes << " 分钟";
        if (t.pagesTurned > 0) h << " · 翻了 " << t.pagesTurned << " 页";
        h << "</li>";
      }
      h << "</ol>\n";
    }
    h << "<h3>每天的明细</h3>\n<div class=\"table-wrap\"><table class=\"per-day list\"><thead><tr><th>日期</th>"
         "<th>观看分钟</th><th>播放次数</th><th>阅读分钟</th><th>翻页</th><th>打开应用</th><th>距离提醒</th><th>距离暂停</th>"
         "</tr></thead><tbody>\n";
    // Walks the days backwards to put the latest on top, while the chart above runs from left to
    // right with the latest last.
    for (auto it = r.report.days.rbegin(); it != r.report.days.rend(); ++it)
      h << "<tr data-date=\"" << esc(it->date) << "\"><td class=\"date\">" << esc(it->date)
        << "</td><td class=\"minutes\" data-label=\"观看分钟\">" << it->minutes
        << "</td><td class=\"plays\" data-label=\"播放次数\">" << it->plays
        << "</td><td class=\"reading\" data-label=\"阅读分钟\">" << it->readingMinutes
        << "</td><td class=\"pages\" data-label=\"翻页\">" << it->pagesTurned
        << "</td><td class=\"opens\" data-label=\"打开应用\">" << it->appOpens
        << "</td><td class=\"reminders\" data-label=\"距离提醒\">" << it->reminders
        << "</td><td class=\"pauses\" data-label=\"距离暂停\">" << it->pauses << "</td></tr>\n";
    h << "</tbody></table></div></section>\n";
  }
  return h.str();
}

// Pictures are requested by snapshot id under /admin/parent, so they are covered by the same
// password as the page.
std::string renderSnapshotsBody(const std::vector<Snapshot>& snapshots, const std::string& csrf) {
  std::ostringstream h;
  if (snapshots.empty()) return "<p class=\"muted\">还没有抓拍。</p>\n";
  h << "<div class=\"shots\">\n";
  for (const auto& s : snapshots) {
    // This delete button posts at once, without the confirmation page that collections and
    // episodes go through.
    h << "<figure class=\"shot\" data-id=\"" << s.id << "\"><img src=\"/admin/parent/snapshots/" << s.id
      << "\" alt=\"抓拍 " << s.id << "\" loading=\"lazy\"><figcaption>" << esc(formatTime(s.at)) << " · "
      << esc(s.familyNickname) << "<br>" << esc(kindLabel(s.kind)) << " · " << esc(number(s.distanceCm))
      << " 厘米 · " << esc(s.deviceClass) << "<br>"
      << button("/admin/parent/snapshots/" + std::to_string(s.id) + "/delete", csrf, "删除", "danger")
      << "</figcaption></figure>\n";
  }
  h << "</div>\n";
  return h.str();
}

// Writes the passcode into the page in clear, so this HTML must not be kept or served again.
// ResultNotes::read supports that by forgetting a passcode note on its first read; a reload then
// has renderPasscodeGoneBody to show.
std::string renderPasscodeBody(const Family& family, const std::string& passcode) {
  std::ostringstream h;
  h << "<section class=\"card\"><h2>" << esc(family.settings.nickname) << " 的新口令</h2>"
    << "<p class=\"passcode\" id=\"new-passcode\">" << esc(passcode) << "</p>"
    << "<p>请记下来告诉孩子。口令只保存加密后的形式，离开这个页面后不会再显示。</p>"
    << "<p><a href=\"/admin/parent/families\">返回家庭设置</a></p></section>\n";
  return h.str();
}

// The request follows the redirect itself, and responseURL is then the result page's address,
// which location.assign loads a second time. A result note therefore has to survive more than one
// read. sending blocks a second submit and makes late progress events harmless; finish clears it
// after an error or a cancel so the form can be used again. After success it stays set, keeping
// the button off while the page changes.
std::string uploadScript(const std::string& nonce) {
  // Sends a form's files with XMLHttpRequest for its upload progress; the
  // answer is the redirect to the result page, which the page then opens.
  // Without script (or without FormData) the form posts as it is.
  static const char* const script = R"JS(
(function () {
  'use strict'
  if (!window.FormData || !window.XMLHttpRequest) return
  function mib(bytes) { return (bytes / 1048576).toFixed(bytes < 10485760 ? 1 : 0) + ' MiB' }
  function errorOf(request) {
    try {
      var answer = JSON.parse(request.responseText)
      if (answer && answer.message) return answer.message
    } catch (e) {}
    try {
      var shown = new DOMParser().parseFromString(request.responseText, 'text/html').querySelector('.error')
      if (shown && shown.textContent) return shown.textContent
    } catch (e) {}
    return '上传没有成功（' + request.status + '），请再试一次'
  }
  Array.prototype.forEach.call(document.querySelectorAll('form[data-upload]'), function (form) {
    var submit = form.querySelector('button[type=submit]')
    var cancel = form.querySelector('button.cancel')
    var line = form.querySelector('.progress-line')
    var bar = line.querySelector('progress')
    var status = line.querySelector('.upload-status')
    var sending = null
    function finish(text, failed) {
      sending = null
      submit.disabled = false
      cancel.hidden = true
      bar.hidden = true
      status.textContent = text
      status.className = 'upload-status' + (failed ? ' failed' : '')
    }
    cancel.addEventListener('click', function () { if (sending) sending.abort() })
    form.addEventListener('submit', function (event) {
      event.preventDefault()
      if (sending) return
      var request = new XMLHttpRequest()
      sending = request
      request.open('POST', form.action)
      request.upload.addEventListener('progress', function (e) {
        if (!e.lengthComputable || request !== sending) return
        bar.max = e.total
        bar.value = e.loaded
        status.textContent = '已上传 ' + Math.floor(e.loaded * 100 / e.total) + '%（' + mib(e.loaded) + ' / ' + mib(e.total) + '）'
      })
      request.upload.addEventListener('load', function () {
        if (request !== sending) return
        // The files are all there: what follows (checks, conversion) can no longer be called off.
        cancel.hidden = true
        status.textContent = '已收到，正在检查和转换，请稍候…'
      })
      request.addEventListener('load', function () {
        if (request.status >= 200 && request.status < 300 && request.responseURL) {
          status.textContent = '完成'
          window.location.assign(request.responseURL)
        } else {
          finish(errorOf(request), true)
        }
      })
      request.addEventListener('error', function () { finish('上传中断了，请检查网络后再试', true) })
      request.addEventListener('abort', function () { finish('已取消上传', false) })
      submit.disabled = true
      cancel.hidden = false
      line.hidden = false
      bar.hidden = false
      bar.value = 0
      status.className = 'upload-status'
      status.textContent = '开始上传…'
      request.send(new FormData(form))
    })
  })
})()
)JS";
  // The nonce has to equal the one in the page's content security policy, or the browser will not
  // run the script. The script is one constant text with nothing inserted, so per-form values
  // reach it through the form elements.
  return "<script nonce=\"" + esc(nonce) + "\">" + script + "</script>\n";
}

// When shown is false the body is just the link back and gives no reason, so a refusal has to be
// explained through the layout's error text.
std::string renderPasscodeGoneBody(bool shown) {
  std::string h = "<section class=\"card\">";
  if (shown) h += "<p>新口令只显示一次，这里不会再显示。忘了的话，请回到家庭设置再换一个。</p>";
  return h + "<p><a href=\"/admin/parent/families\">返回家庭设置</a></p></section>\n";
}

} // namespace fs
