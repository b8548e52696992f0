#include "parents/family_create.h"

#include "app/demo.h"
#include "parents/admin_page.h"

#include <sstream>

namespace fs {

NewFamily createFamilyFromForm(Store& store, const std::map<std::string, std::string>& form,
                               const std::function<std::string(const std::string&)>& hashPasscode) {
  NewFamily out;
  auto parsed = parseFamilyForm(form);
  if (!parsed.settings) {
    out.error = parsed.error;
    return out;
  }
  if (parsed.settings->nickname.empty()) {
    out.error = "请填写家庭昵称";
    return out;
  }
  out.passcode = parsed.newPasscode.value_or(randomPasscode());
  std::string hash = hashPasscode(out.passcode);
  db::Transaction tx(store.database());
  if (store.familyByPasscodeHash(hash)) {
    out.error = "这个口令已被其他家庭使用，请换一个";
    out.passcode.clear();
    return out;
  }
  out.familyId = store.createFamily(*parsed.settings, hash, false);
  tx.commit();
  return out;
}

std::string renderCreateFamilyForm(const std::string& csrf, const std::string& error) {
  auto esc = [](const std::string& s) { return htmlEscape(s); };
  std::ostringstream h;
  h << "<form class=\"family create\" id=\"create-family\" method=\"post\" action=\"/admin/parent/families/new\">\n"
    << "<h3>创建家庭</h3>\n"
    << "<p class=\"muted\">填好下面几项，孩子就能用口令进入了。</p>\n"
    << "<input type=\"hidden\" name=\"csrf\" value=\"" << esc(csrf) << "\">\n"
    << "<label>家庭昵称 <input type=\"text\" name=\"nickname\" maxlength=\"20\" required></label>\n"
    << "<label>口令 <input type=\"text\" name=\"passcode\" inputmode=\"numeric\" pattern=\"[0-9]{4,8}\" "
       "autocomplete=\"off\" placeholder=\"留空则随机生成\"> <span class=\"muted\">4 到 8 位数字，只显示一次</span></label>\n"
    << "<label>每日观看时长 <input type=\"number\" name=\"dailyPlayMinutes\" min=\"0\" max=\"600\" value=\"0\"> 分钟 "
       "<span class=\"muted\">0 = 不限</span></label>\n"
    << "<label><input type=\"checkbox\" name=\"screenDistanceEnabled\" checked> 距离提醒（摄像头估算眼睛到屏幕的距离）</label>\n"
    << "<label>最小距离：手机 <input type=\"number\" name=\"screenDistanceApp\" min=\"0\" max=\"300\" value=\"0\"> 平板 "
       "<input type=\"number\" name=\"screenDistancePad\" min=\"0\" max=\"300\" value=\"0\"> 电脑 "
       "<input type=\"number\" name=\"screenDistancePc\" min=\"0\" max=\"300\" value=\"0\"> 厘米 "
       "<span class=\"muted\">0 = 默认</span></label>\n"
    << "<label><input type=\"checkbox\" name=\"snapshotEnabled\" checked> 离屏幕太近时抓拍</label>\n"
    << "<input type=\"hidden\" name=\"snapshotMaxPerEvent\" value=\"2\">\n";
  if (!error.empty()) h << "<p class=\"error\">" << esc(error) << "</p>\n";
  h << "<button type=\"submit\">创建家庭</button>\n</form>\n";
  return h.str();
}

} // namespace fs
