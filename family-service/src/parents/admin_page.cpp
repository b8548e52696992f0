#include "parents/admin_page.h"

#include "app/glib_extra.h"
#include "parents/family_create.h"
#include "parents/parents_pages.h"

#include <charconv>
#include <sstream>

namespace fs {

namespace {

std::optional<std::int64_t> intField(const std::map<std::string, std::string>& form, const char* name,
                                     std::int64_t min, std::int64_t max) {
  auto it = form.find(name);
  std::string v = it == form.end() ? std::string() : it->second;
  while (!v.empty() && v.back() == ' ') v.pop_back();
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  if (v.empty()) return 0 >= min && 0 <= max ? std::optional<std::int64_t>(0) : std::nullopt;
  if (v.size() > 6) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) return std::nullopt;
  return n;
}

bool checked(const std::map<std::string, std::string>& form, const char* name) {
  return form.count(name) > 0;
}

const char* actionLabel(const std::string& action) {
  static const std::map<std::string, const char*> labels = {
      {"open_app", "打开应用"}, {"view_collection", "查看星球"}, {"play", "开始播放"},
      {"switch_episode", "切换剧集"}, {"complete", "看完一集"}, {"exit", "换口令离开"}, {"read", "阅读"},
  };
  auto it = labels.find(action);
  return it == labels.end() ? nullptr : it->second;
}

std::string esc(const std::string& s) { return htmlEscape(s); }

// "阅读 12 页 · 5 分钟" for a book closed; the action's name for the rest.
std::string activityText(const ActivityEntry& a) {
  const char* label = actionLabel(a.action);
  std::string text = label ? label : a.action;
  if (a.action != "read") return text;
  std::int64_t s = a.seconds.value_or(0);
  std::string time = s < 60 ? std::to_string(s) + " 秒" : std::to_string((s + 30) / 60) + " 分钟";
  return text + " " + std::to_string(a.pagesTurned.value_or(0)) + " 页 · " + time;
}

std::string numberText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

} // namespace

std::string htmlEscape(const std::string& text) {
  GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

bool isValidPasscode(const std::string& passcode) {
  if (passcode.size() < 4 || passcode.size() > 8) return false;
  for (char c : passcode)
    if (c < '0' || c > '9') return false;
  return true;
}

FamilyFormResult parseFamilyForm(const std::map<std::string, std::string>& form) {
  FamilySettings s;
  auto nick = form.find("nickname");
  s.nickname = nick == form.end() ? "" : nick->second;
  if (!g_utf8_validate(s.nickname.data(), static_cast<gssize>(s.nickname.size()), nullptr))
    return {std::nullopt, std::nullopt, "昵称不是有效的文字"};
  GCharPtr stripped(g_strstrip(g_strdup(s.nickname.c_str())));
  s.nickname = stripped.get();
  if (g_utf8_strlen(s.nickname.c_str(), -1) > 20) return {std::nullopt, std::nullopt, "昵称最多 20 个字"};
  for (unsigned char c : s.nickname)
    if (c < 0x20 || c == 0x7f) return {std::nullopt, std::nullopt, "昵称不能包含控制字符"};

  auto minutes = intField(form, "dailyPlayMinutes", 0, 600);
  if (!minutes) return {std::nullopt, std::nullopt, "每日观看时长应为 0 到 600 分钟"};
  s.dailyPlayMinutes = *minutes;
  s.screenDistanceEnabled = checked(form, "screenDistanceEnabled");
  auto app = intField(form, "screenDistanceApp", 0, 300);
  auto pad = intField(form, "screenDistancePad", 0, 300);
  auto pc = intField(form, "screenDistancePc", 0, 300);
  if (!app || !pad || !pc) return {std::nullopt, std::nullopt, "最小距离应为 0 到 300 厘米"};
  s.screenDistanceApp = *app;
  s.screenDistancePad = *pad;
  s.screenDistancePc = *pc;
  s.snapshotEnabled = checked(form, "snapshotEnabled") ? 1 : 0;
  auto perEvent = intField(form, "snapshotMaxPerEvent", 0, 3);
  if (!perEvent) return {std::nullopt, std::nullopt, "每次抓拍张数应为 0 到 3"};
  s.snapshotMaxPerEvent = *perEvent;

  FamilyFormResult result;
  auto pass = form.find("passcode");
  std::string passcode = pass == form.end() ? "" : pass->second;
  GCharPtr trimmed(g_strstrip(g_strdup(passcode.c_str())));
  passcode = trimmed.get();
  if (!passcode.empty()) {
    if (!isValidPasscode(passcode)) return {std::nullopt, std::nullopt, "口令应为 4 到 8 位数字"};
    result.newPasscode = passcode;
  }
  result.settings = s;
  return result;
}

std::string formatTime(std::int64_t ms) {
  GUniquePtr<GDateTime> utc(g_date_time_new_from_unix_utc(ms / 1000));
  if (!utc) return "";
  GUniquePtr<GDateTime> local(g_date_time_to_local(utc.get()));
  GCharPtr text(g_date_time_format(local.get(), "%Y-%m-%d %H:%M:%S"));
  return text ? text.get() : "";
}

std::string renderAdminPage(const AdminPageData& d) {
  std::ostringstream h;
  h << R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>暖豆 · 家长中心</title>
<style>
body{font-family:sans-serif;margin:0 auto;max-width:960px;padding:1rem;background:#FFF8F1;color:#20344E}
h1{font-size:1.6rem} h2{font-size:1.2rem;margin-top:2rem}
form.family{background:#fff;border-radius:16px;padding:1rem 1.25rem;margin:1rem 0;box-shadow:0 4px 0 #E9AC57}
label{display:block;margin:.4rem 0} input[type=number]{width:6rem} input[type=text]{width:14rem}
.notice{background:#E1F8E9;padding:.6rem 1rem;border-radius:8px} .error{background:#FDE2E1;padding:.6rem 1rem;border-radius:8px}
table{border-collapse:collapse;width:100%;background:#fff} td,th{border-bottom:1px solid #eee;padding:.3rem .5rem;text-align:left;font-size:.9rem}
.shots{display:flex;flex-wrap:wrap;gap:.75rem} .shots figure{margin:0;background:#fff;padding:.5rem;border-radius:8px}
.shots img{width:200px;height:auto;display:block} .muted{color:#8a8f98}
.parents-nav{display:flex;flex-wrap:wrap;gap:.5rem;margin:.5rem 0 1rem}
.parents-nav a{padding:.35rem .8rem;border-radius:999px;background:#fff;color:#20344E;text-decoration:none;box-shadow:0 2px 0 #E9AC57}
.parents-nav a[aria-current]{background:#F2A541;color:#fff}
button{white-space:nowrap;word-break:keep-all}
@media (max-width:600px){
body{padding:.6rem} form.family{padding:.8rem .9rem} label .muted{white-space:nowrap} input[type=text]{width:100%;box-sizing:border-box}
table.activity,table.activity tbody{display:block;background:none} table.activity thead{display:none}
table.activity tr{display:block;background:#fff;border:1px solid #f0e4d2;border-radius:12px;margin:.5rem 0;padding:.45rem .7rem}
table.activity td{display:inline-block;border:0;padding:.1rem .8rem .1rem 0;font-size:.9rem}
table.activity td.time{display:block;color:#8a8f98} table.activity td:empty{display:none}
table.activity td.action{font-weight:bold}
}
</style></head><body>
<h1>暖豆 · 家长中心</h1>
)" << parentsNav("families");
  if (!d.notice.empty()) h << "<p class=\"notice\" role=\"status\">" << esc(d.notice) << "</p>\n";
  if (!d.error.empty()) h << "<p class=\"error\" role=\"alert\">" << esc(d.error) << "</p>\n";

  h << "<h2>家庭设置</h2>\n";
  if (d.families.empty()) {
    h << "<p class=\"muted\">还没有家庭。</p>\n";
    h << renderCreateFamilyForm(d.csrfToken, "");
  }
  for (const auto& f : d.families) {
    const auto& s = f.settings;
    std::string id = std::to_string(f.id);
    h << "<form class=\"family\" id=\"family-" << id << "\" method=\"post\" action=\"/admin/parent/families/" << id
      << "\">\n";
    h << "<h3>家庭 #" << id << " · " << esc(s.nickname.empty() ? "（未命名）" : s.nickname) << "</h3>\n";
    h << "<input type=\"hidden\" name=\"csrf\" value=\"" << esc(d.csrfToken) << "\">\n";
    h << "<label>昵称 <input type=\"text\" name=\"nickname\" maxlength=\"20\" value=\"" << esc(s.nickname)
      << "\"></label>\n";
    h << "<label>新口令 <input type=\"text\" name=\"passcode\" inputmode=\"numeric\" pattern=\"[0-9]{4,8}\" "
         "autocomplete=\"off\" placeholder=\"不修改请留空\"> <span class=\"muted\">4 到 8 位数字"
      << (f.passcodeIsDemo ? "；当前是演示口令，见服务终端" : "") << "</span></label>\n";
    h << "<label>每日观看时长 <input type=\"number\" name=\"dailyPlayMinutes\" min=\"0\" max=\"600\" value=\""
      << s.dailyPlayMinutes << "\"> 分钟 <span class=\"muted\">0 = 不限</span></label>\n";
    h << "<label><input type=\"checkbox\" name=\"screenDistanceEnabled\""
      << (s.screenDistanceEnabled ? " checked" : "") << "> 距离提醒（摄像头估算眼睛到屏幕的距离）</label>\n";
    h << "<label>最小距离：手机 <input type=\"number\" name=\"screenDistanceApp\" min=\"0\" max=\"300\" value=\""
      << s.screenDistanceApp << "\"> 平板 <input type=\"number\" name=\"screenDistancePad\" min=\"0\" max=\"300\" value=\""
      << s.screenDistancePad << "\"> 电脑 <input type=\"number\" name=\"screenDistancePc\" min=\"0\" max=\"300\" value=\""
      << s.screenDistancePc << "\"> 厘米 <span class=\"muted\">0 = 默认</span></label>\n";
    h << "<label><input type=\"checkbox\" name=\"snapshotEnabled\"" << (s.snapshotEnabled != 0 ? " checked" : "")
      << "> 离屏幕太近时抓拍</label>\n";
    h << "<label>每次抓拍张数 <input type=\"number\" name=\"snapshotMaxPerEvent\" min=\"0\" max=\"3\" value=\""
      << s.snapshotMaxPerEvent << "\"> <span class=\"muted\">0 = 默认 2 张</span></label>\n";
    if (d.errorFamily && *d.errorFamily == f.id && !d.error.empty())
      h << "<p class=\"error\">" << esc(d.error) << "</p>\n";
    h << "<button type=\"submit\">保存</button>\n</form>\n";
    h << "<form class=\"family passcode\" method=\"post\" action=\"/admin/parent/passcode/" << id << "\">"
      << "<input type=\"hidden\" name=\"csrf\" value=\"" << esc(d.csrfToken) << "\">"
      << "<label>换一个口令 <input type=\"text\" name=\"passcode\" inputmode=\"numeric\" pattern=\"[0-9]{4,8}\" "
         "autocomplete=\"off\" placeholder=\"留空则随机生成\"></label> <button type=\"submit\">设置新口令</button> "
         "<span class=\"muted\">新口令只显示这一次</span></form>\n";
  }

  h << "<h2>最近活动</h2>\n";
  if (d.activity.empty()) {
    h << "<p class=\"muted\">还没有活动记录。</p>\n";
  } else {
    h << "<table class=\"activity\"><thead><tr><th>时间</th><th>家庭</th><th>动作</th><th>星球</th><th>剧集</th><th>设备</th>"
         "</tr></thead><tbody>\n";
    for (const auto& a : d.activity) {
      h << "<tr data-action=\"" << esc(a.action) << "\"><td class=\"time\">" << esc(formatTime(a.at))
        << "</td><td data-label=\"家庭\">" << esc(a.familyNickname) << "</td><td class=\"action\" data-label=\"动作\">"
        << esc(activityText(a)) << "</td><td data-label=\"星球\">" << esc(a.collectionTitle)
        << "</td><td data-label=\"剧集\">" << esc(a.episodeTitle) << "</td><td data-label=\"设备\">" << esc(a.clientType)
        << "</td></tr>\n";
    }
    h << "</tbody></table>\n";
  }

  h << "<h2>抓拍</h2>\n";
  if (d.snapshots.empty()) {
    h << "<p class=\"muted\">还没有抓拍。</p>\n";
  } else {
    h << "<div class=\"shots\">\n";
    for (const auto& s : d.snapshots) {
      h << "<figure><img src=\"/admin/parent/snapshots/" << s.id << "\" alt=\"抓拍 " << s.id << "\" loading=\"lazy\">"
        << "<figcaption>" << esc(formatTime(s.at)) << " · " << esc(s.familyNickname) << "<br>"
        << (s.kind == "pause" ? "暂停" : s.kind == "remind" ? "提醒" : esc(s.kind)) << " · "
        << esc(numberText(s.distanceCm)) << " 厘米 · " << esc(s.deviceClass) << "</figcaption></figure>\n";
    }
    h << "</div>\n";
  }
  h << "</body></html>\n";
  return h.str();
}

} // namespace fs
