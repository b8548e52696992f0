#include "parents/devices_page.h"

#include "parents/admin_page.h"

#include <sstream>

namespace fs {

const char* deviceClassLabel(const std::string& deviceClass) {
  if (deviceClass == "pc") return "电脑";
  if (deviceClass == "pad") return "平板";
  if (deviceClass == "app") return "手机";
  return "设备";
}

std::string renderDevicesBody(const DevicesPageData& d) {
  auto esc = [](const std::string& s) { return htmlEscape(s); };
  auto csrfField = "<input type=\"hidden\" name=\"csrf\" value=\"" + esc(d.csrf) + "\">";
  std::ostringstream h;
  h << "<section class=\"card\" id=\"service-addresses\"><h2>连接新设备</h2>\n"
    << "<p>在孩子的设备上打开暖豆，输入下面的地址和配对码。</p>\n";
  if (d.addresses.empty()) {
    h << "<p class=\"error\">服务只在本机监听，家里的其他设备连不上。请用 <code>--listen 0.0.0.0:8787</code> 启动服务。</p>\n";
  } else {
    h << "<ul class=\"addresses\">\n";
    for (const auto& a : d.addresses) h << "<li><code class=\"address\">" << esc(a) << "</code></li>\n";
    h << "</ul>\n";
    if (!d.fingerprint.empty())
      h << "<p class=\"muted\">证书指纹（SHA-256）：<code id=\"fingerprint\">" << esc(d.fingerprint) << "</code></p>\n";
  }
  h << "</section>\n<section class=\"card\" id=\"pairing-code\"><h2>配对码</h2>\n";
  if (d.code) {
    h << "<p class=\"passcode\" id=\"code\">" << esc(*d.code) << "</p>\n"
      << "<p>有效期到 <span id=\"code-expiry\">" << esc(formatTime(d.codeExpiresAt)) << "</span>，只能用一次，还能试 "
      << d.codeTriesLeft << " 次。</p>\n";
  } else {
    h << "<p class=\"muted\">现在没有可用的配对码。</p>\n";
  }
  h << "<form method=\"post\" class=\"inline\" action=\"/admin/parent/devices/code\">" << csrfField
    << "<button type=\"submit\" id=\"make-code\">" << (d.code ? "换一个配对码" : "生成配对码") << "</button></form>\n"
    << "<p class=\"muted\">配对码十分钟内有效，只能配对一台设备；输错三次就失效。新的配对码会替换旧的。</p>\n"
    << "</section>\n<section class=\"card\" id=\"devices\"><h2>已配对的设备</h2>\n";
  if (d.devices.empty()) {
    h << "<p class=\"muted\">还没有配对的设备。</p>\n";
  } else {
    h << "<div class=\"table-wrap\"><table class=\"devices\"><thead><tr><th>名称</th><th>类型</th><th>配对时间</th>"
         "<th>最近使用</th><th>操作</th></tr></thead><tbody>\n";
    for (const auto& dev : d.devices) {
      h << "<tr id=\"device-" << esc(dev.id) << "\"><td>" << esc(dev.name) << "</td><td>"
        << deviceClassLabel(dev.deviceClass) << "</td><td>" << esc(formatTime(dev.pairedAt)) << "</td><td>"
        << (dev.lastSeen ? esc(formatTime(*dev.lastSeen)) : "还没用过") << "</td><td>"
        << "<form method=\"post\" class=\"inline\" action=\"/admin/parent/devices/" << esc(dev.id) << "/unpair\">"
        << csrfField << "<button type=\"submit\" class=\"danger\">解除配对</button></form></td></tr>\n";
    }
    h << "</tbody></table></div>\n";
  }
  h << "</section>\n";
  return h.str();
}

} // namespace fs
