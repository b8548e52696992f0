#include "media/media_tools.h"

#include "app/glib_extra.h"

#include <gio/gio.h>

#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <memory>

namespace fs {

namespace {

std::string inputArg(const std::string& path) { return "file:" + absolutePath(path); }

std::string tail(const std::string& s, std::size_t n = 400) { return s.size() > n ? s.substr(s.size() - n) : s; }

GRef<GSubprocess> spawn(const std::vector<std::string>& argv, GSubprocessFlags flags, std::string& error) {
  std::vector<const char*> raw;
  for (const auto& a : argv) raw.push_back(a.c_str());
  raw.push_back(nullptr);
  auto launcher = GRef<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(flags));
  // A tool dies with the process that started it (an import killed half-way leaves no converter running).
  g_subprocess_launcher_set_child_setup(
      launcher.get(), [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  GErrorOut err;
  auto proc = GRef<GSubprocess>::adopt(g_subprocess_launcher_spawnv(launcher.get(), raw.data(), err.out()));
  if (!proc) error = "cannot start " + argv[0] + ": " + err.message();
  return proc;
}

} // namespace

std::string absolutePath(const std::string& path) {
  GCharPtr abs(g_canonicalize_filename(path.c_str(), nullptr));
  return abs.get();
}

bool runTool(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  std::string error;
  auto flags = static_cast<GSubprocessFlags>((out ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_STDOUT_SILENCE) |
                                             G_SUBPROCESS_FLAGS_STDERR_PIPE | G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  auto proc = spawn(argv, flags, error);
  if (!proc) {
    if (err) *err = error;
    return false;
  }
  GErrorOut gerr;
  char* rawOut = nullptr;
  char* rawErr = nullptr;
  bool ok = g_subprocess_communicate_utf8(proc.get(), nullptr, nullptr, out ? &rawOut : nullptr, &rawErr, gerr.out());
  GCharPtr o(rawOut), e(rawErr);
  if (out) *out = o ? o.get() : "";
  if (err) *err = tail(e ? e.get() : (ok ? "" : gerr.message()));
  return ok && g_subprocess_get_if_exited(proc.get()) && g_subprocess_get_exit_status(proc.get()) == 0;
}

std::optional<ProbeInfo> probeMedia(const std::string& path, std::string& error) {
  std::string out, err;
  if (!runTool({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", inputArg(path)},
               &out, &err)) {
    error = "ffprobe 读不了这个文件";
    return std::nullopt;
  }
  auto info = parseProbeJson(out);
  if (!info) error = "ffprobe 的结果无法解析";
  return info;
}

bool convertMedia(const std::string& in, const std::string& out, const MediaPlan& plan, bool hls,
                  std::optional<double> duration, const std::function<void(int)>& onPercent, std::string& error) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-nostats", "-progress", "pipe:1",
                                   "-i", inputArg(in)};
  const bool video = plan.mediaType == "video";
  if (video) {
    argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
    if (plan.action == MediaAction::Transcode || (hls && plan.action != MediaAction::Copy)) {
      argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-vf",
                               "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a", "aac", "-b:a", "128k", "-ac", "2"});
    } else {
      argv.insert(argv.end(), {"-c", "copy"});
    }
  } else {
    argv.insert(argv.end(), {"-map", "0:a:0", "-vn", "-sn", "-dn"});
    if (plan.action == MediaAction::Transcode) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "160k"});
    else argv.insert(argv.end(), {"-c:a", "copy"});
  }
  if (hls && video) {
    std::string dir = out.substr(0, out.rfind('/'));
    argv.insert(argv.end(), {"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod", "-hls_segment_filename",
                             dir + "/seg%04d.ts", out});
  } else {
    argv.insert(argv.end(), {"-movflags", "+faststart", out});
  }

  auto proc = spawn(argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE),
                    error);
  if (!proc) return false;
  auto lines = GRef<GDataInputStream>::adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc.get())));
  std::string errors;
  for (;;) {
    gsize n = 0;
    GCharPtr line(g_data_input_stream_read_line_utf8(lines.get(), &n, nullptr, nullptr));
    if (!line) break;
    std::string_view l(line.get(), n);
    if (auto pct = progressPercent(l, duration.value_or(0))) {
      if (onPercent) onPercent(*pct);
    } else if (l.find('=') == std::string_view::npos) {
      errors = tail(errors + std::string(l) + "\n");
    }
  }
  GErrorOut err;
  if (!g_subprocess_wait(proc.get(), nullptr, err.out()) || !g_subprocess_get_if_exited(proc.get()) ||
      g_subprocess_get_exit_status(proc.get()) != 0) {
    error = "ffmpeg 转换失败" + (errors.empty() ? std::string() : "：" + errors);
    return false;
  }
  if (onPercent) onPercent(100);
  return true;
}

bool videoFrame(const std::string& in, const std::string& outJpeg, double seconds, std::string& error) {
  char at[32];
  g_ascii_formatd(at, sizeof at, "%.3f", seconds);
  std::string err;
  if (runTool({"ffmpeg", "-nostdin", "-y", "-v", "error", "-ss", at, "-i", inputArg(in), "-map", "0:v:0", "-frames:v",
               "1", "-vf", "scale='min(480,iw)':-2", "-q:v", "3", outJpeg},
              nullptr, &err) &&
      g_file_test(outJpeg.c_str(), G_FILE_TEST_IS_REGULAR))
    return true;
  error = "无法截取封面画面";
  return false;
}

bool firstPicture(const std::string& in, const std::string& outJpeg, std::string& error) {
  std::string err;
  if (runTool({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", inputArg(in), "-map", "0:v:0", "-an", "-frames:v", "1",
               "-vf", "scale='min(480,iw)':-2", "-q:v", "3", outJpeg},
              nullptr, &err) &&
      g_file_test(outJpeg.c_str(), G_FILE_TEST_IS_REGULAR))
    return true;
  error = "不是能读的图片";
  return false;
}

bool pdfFirstPage(const std::string& in, const std::string& outPrefix, std::string& error) {
  std::string err;
  // An absolute input path starts with "/", so it never reads as an option.
  if (runTool({"pdftoppm", "-png", "-f", "1", "-l", "1", "-scale-to", "480", "-singlefile", absolutePath(in),
               outPrefix},
              nullptr, &err) &&
      g_file_test((outPrefix + ".png").c_str(), G_FILE_TEST_IS_REGULAR))
    return true;
  error = "PDF 打不开";
  return false;
}

std::optional<std::string> fileSha256(const std::string& path) {
  auto file = GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
  auto stream = GRef<GFileInputStream>::adopt(g_file_read(file.get(), nullptr, nullptr));
  if (!stream) return std::nullopt;
  GUniquePtr<GChecksum> sum(g_checksum_new(G_CHECKSUM_SHA256));
  std::vector<guchar> buffer(256 * 1024);
  for (;;) {
    gssize n = g_input_stream_read(G_INPUT_STREAM(stream.get()), buffer.data(), buffer.size(), nullptr, nullptr);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    g_checksum_update(sum.get(), buffer.data(), n);
  }
  return std::string(g_checksum_get_string(sum.get()));
}

std::string fileHead(const std::string& path, std::size_t n) {
  std::string out(n, '\0');
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return {};
  std::size_t got = std::fread(out.data(), 1, n, f.get());
  out.resize(got);
  return out;
}

} // namespace fs
