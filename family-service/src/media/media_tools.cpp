/*
 * Runs ffprobe, ffmpeg and pdftoppm as child processes to probe, convert and take pictures from
 * media files, and reads files for hashing and type checks. The media functions build an argument
 * list, work out a time allowance and hand both to runTool(), which blocks its thread until the
 * child has ended or was stopped for time or cancellation. No shell is involved. Failures come
 * back as a false or empty result with a message for the user, where a timeout or cancellation
 * takes precedence over the tool-specific text.
 */
#include "media/media_tools.h"

#include "app/glib_extra.h"

#include <gio/gio.h>

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

namespace fs {

namespace {

// The containers a family's files come in, and the picture formats of covers.
// Demuxers that read further files or addresses (HLS and DASH playlists,
// concat lists, image sequences, SDP) are not on it, so a disguised playlist
// fails at the probe; with only the "file" protocol the one input is all a
// tool opens.
constexpr const char* kInputFormats =
    "mov,matroska,avi,flv,mpegts,mpeg,mpegvideo,mp3,flac,ogg,wav,w64,aac,ac3,eac3,asf,aiff,amr,ape,wv,caf,au,tta,"
    "dv,rm,nut,m4v,h264,hevc,png_pipe,jpeg_pipe,bmp_pipe,webp_pipe,gif,gif_pipe,tiff_pipe";

// The input options and the input itself, for ffmpeg and ffprobe alike.
std::vector<std::string> inputArgs(const std::string& path) {
  // The "file:" prefix and absolute path keep a name with a colon or a leading dash from being
  // read as a protocol or an option. The whitelists are input options, so they must stand before
  // -i.
  return {"-protocol_whitelist", "file", "-format_whitelist", kInputFormats, "-i", "file:" + absolutePath(path)};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string tail(const std::string& s, std::size_t n = 400) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Set in the child between fork and exec: only async-signal-safe calls.
struct ChildLimits {
  // Worked out in the parent, so that the child has nothing left to do but system calls.
  rlim_t cpuSeconds;
};

void childSetup(gpointer data) {
  const auto* limits = static_cast<const ChildLimits*>(data);
  setpgid(0, 0);                    // a group of its own, killed as one
  // Linux sends this signal when the thread that forked ends, not just the process. runTool()
  // waits on that same thread, so the child is not cut off early.
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // and it dies with the process that started it
  struct rlimit cpu = {limits->cpuSeconds, limits->cpuSeconds + 5};  // SIGXCPU, then SIGKILL
  setrlimit(RLIMIT_CPU, &cpu);
}

// Reads what is there from one pipe; false at its end.
bool drain(int fd, std::string& into) {
  // A short read is taken to mean the pipe is empty for now. 40,000 waiting bytes can arrive as
  // 16,384, 16,384 and 7,232, and the last one ends the loop. The descriptor must be non-blocking,
  // or a read after an exactly full buffer would hang.
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// True once the child has ended; it stays unreaped (its process group id stays ours).
bool hasEnded(pid_t pid) {
  // Zeroed because waitid() with WNOHANG also returns 0 while the child still runs; si_pid then
  // stays 0, which tells the two cases apart.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

std::string absolutePath(const std::string& path) {
  // Works on the text of the path alone: "." and ".." are folded and symbolic links are not
  // resolved.
  GCharPtr abs(g_canonicalize_filename(path.c_str(), nullptr));
  return abs.get();
}

ToolRun runTool(const std::vector<std::string>& argv, double seconds, const ToolBudget& budget, bool keepOut,
                const std::function<void(std::string_view)>& onLine) {
  ToolRun run;
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  // CPU time adds up over threads, so the wall allowance is multiplied by the cores: 10 seconds on
  // 4 cores gives 40 CPU seconds. A busy encoder therefore meets the wall deadline first.
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  ChildLimits limits{static_cast<rlim_t>(std::ceil(std::max(seconds, 1.0) * static_cast<double>(cores)))};
  GPid pid = 0;
  int outFd = -1, errFd = -1;
  GErrorOut gerr;
  // DO_NOT_REAP_CHILD leaves the exit status to the waitpid() below; without it GLib would put a
  // process in between and reap the child itself.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                        G_SPAWN_CLOEXEC_PIPES);
  if (!g_spawn_async_with_pipes_and_fds(nullptr, raw.data(), nullptr, flags, childSetup, &limits, -1, -1, -1, nullptr,
                                        nullptr, 0, &pid, nullptr, &outFd, &errFd, gerr.out())) {
    run.err = "cannot start " + argv[0] + ": " + gerr.message();
    return run;
  }
  for (int fd : {outFd, errFd}) g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  // Monotonic time, so a change of the system clock neither shortens nor extends the run.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  std::string out, errText, pending;
  bool outOpen = true, errOpen = true, stopped = false;
  // Hands over complete lines and keeps the unfinished rest for the next read: "a=1\nb=" passes on
  // "a=1" and keeps "b=". With end set, a last line without a newline is passed on too.
  auto lines = [&](bool end) {
    if (!onLine) return;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      onLine(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    if (end && !pending.empty()) onLine(pending);
  };
  for (;;) {
    if (!stopped) {
      if (g_get_monotonic_time() >= deadline) run.timedOut = stopped = true;
      else if (budget.cancellable && g_cancellable_is_cancelled(budget.cancellable)) run.cancelled = stopped = true;
      // The negative id addresses the whole process group, so helpers the tool started are killed
      // as well. The loop then goes on until both pipes are closed.
      if (stopped) kill(-pid, SIGKILL);
    }
    // A tool may close its outputs and keep running. There is nothing left to poll then, so its
    // end is checked every 50 ms, with the deadline still in force.
    if (!outOpen && !errOpen) {
      if (stopped || hasEnded(pid)) break;
      g_usleep(50 * 1000);
      continue;
    }
    // poll() ignores a descriptor of -1, which leaves out a pipe that has ended. The 100 ms
    // timeout brings a silent tool back to the deadline and cancellation checks.
    struct pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::string& into = onLine ? pending : out;
      outOpen = drain(outFd, into);
      if (onLine) lines(false);
      // Unwanted output is still read and then dropped, because a tool would block on a full pipe.
      if (!keepOut && !onLine) out.clear();
      if (out.size() > 64 * 1024 * 1024) kill(-pid, SIGKILL);  // no answer is that long
    }
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      errOpen = drain(errFd, errText);
      // Trimmed on each read, so a tool that prints errors endlessly does not grow memory; the
      // result keeps the last 400 bytes.
      errText = tail(errText, 4096);
    }
  }
  lines(true);
  close(outFd);
  close(errFd);
  // Whatever the tool left behind in its group goes with it.
  kill(-pid, SIGKILL);
  int status = 0;
  // The group has just been killed, so this wait is short; it is repeated when a signal interrupts
  // it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(pid);
  // A stopped run counts as failed even if the tool managed to exit with 0 just before the kill.
  run.ok = !stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.out = std::move(out);
  run.err = tail(errText);
  if (stopped) {
    // Escaped so that control characters in the label cannot break up the log line.
    GCharPtr shown(g_strescape(budget.label.c_str(), nullptr));
    if (run.timedOut)
      g_printerr("media: %s on \"%s\" passed its bound of %.0f s and was stopped\n", argv[0].c_str(), shown.get(),
                 seconds);
    else
      g_printerr("media: %s on \"%s\" stopped: the request went away\n", argv[0].c_str(), shown.get());
  }
  return run;
}

namespace {

// The error of a run that did not finish.
std::string stoppedError(const ToolRun& run, double seconds, const std::string& otherwise) {
  if (run.timedOut) return "处理超时（超过 " + std::to_string(static_cast<int>(seconds)) + " 秒），已停止";
  if (run.cancelled) return "上传已中断，处理已停止";
  return otherwise;
}

} // namespace

std::optional<ProbeInfo> probeMedia(const std::string& path, const ToolBudget& budget, std::string& error) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
  append(argv, inputArgs(path));
  // The duration is not known before the probe, so the fixed allowance applies.
  const double seconds = toolSeconds(std::nullopt, budget.ceilingSeconds);
  auto run = runTool(argv, seconds, budget, true);
  if (!run.ok) {
    error = stoppedError(run, seconds, "ffprobe 读不了这个文件");
    return std::nullopt;
  }
  auto info = parseProbeJson(run.out);
  if (!info) error = "ffprobe 的结果无法解析";
  return info;
}

bool convertMedia(const std::string& in, const std::string& out, const MediaPlan& plan, bool hls,
                  std::optional<double> duration, const ToolBudget& budget, const std::function<void(int)>& onPercent,
                  std::string& error) {
  // Progress goes to standard output as key=value lines, which the callback below reads; errors
  // are collected apart from it.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-nostats", "-progress", "pipe:1"};
  append(argv, inputArgs(in));
  const bool video = plan.mediaType == "video";
  if (video) {
    // The question mark makes the audio stream optional, so a silent video still converts.
    argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
    // For HLS only a Copy plan keeps its streams; a Remux plan is encoded anew, unlike the same
    // plan written to MP4.
    if (plan.action == MediaAction::Transcode || (hls && plan.action != MediaAction::Copy)) {
      // The 4:2:0 pixel format needs even sides, so the filter rounds down: 853x481 becomes
      // 852x480.
      argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-vf",
                               "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a", "aac", "-b:a", "128k", "-ac", "2"});
    } else {
      argv.insert(argv.end(), {"-c", "copy"});
    }
    // Frames keep their own times: a gap of hours stays a gap, not hours of copies.
    argv.insert(argv.end(), {"-fps_mode", "passthrough"});
  } else {
    argv.insert(argv.end(), {"-map", "0:a:0", "-vn", "-sn", "-dn"});
    if (plan.action == MediaAction::Transcode) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "160k"});
    else argv.insert(argv.end(), {"-c:a", "copy"});
  }
  if (hls && video) {
    // Segments are written beside the playlist, so the folder can later be moved as one piece.
    std::string dir = out.substr(0, out.rfind('/'));
    argv.insert(argv.end(), {"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod", "-hls_segment_filename",
                             dir + "/seg%04d.ts", out});
  } else {
    // Moves the index to the front of the file, so that playback can start before the whole file
    // has arrived.
    argv.insert(argv.end(), {"-movflags", "+faststart", out});
  }
  const double seconds = toolSeconds(duration, budget.ceilingSeconds);
  std::string notes;  // what ffmpeg printed that is not progress
  auto run = runTool(argv, seconds, budget, false, [&](std::string_view line) {
    // An unknown duration is passed as 0 and yields no percentages. Other key=value lines are
    // dropped; a line without "=" is kept as a possible error message.
    if (auto pct = progressPercent(line, duration.value_or(0))) {
      if (onPercent) onPercent(*pct);
    } else if (line.find('=') == std::string_view::npos) {
      notes = tail(notes + std::string(line) + "\n");
    }
  });
  if (!run.ok) {
    std::string why = run.err.empty() ? notes : run.err;
    error = stoppedError(run, seconds, "ffmpeg 转换失败" + (why.empty() ? std::string() : "：" + why));
    return false;
  }
  if (onPercent) onPercent(100);
  return true;
}

namespace {

// Input options of pictures: a decoder refuses more than 64 megapixels.
std::vector<std::string> pictureInput(const std::string& in) {
  // 67108864 is 8192 x 8192. The limit stands before the input, so it applies to decoding and not
  // to the scaled output.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-max_pixels", "67108864"};
  append(argv, inputArgs(in));
  return argv;
}

// Scales into a square of `px` (never up), even sizes, as a JPEG of quality `q` (2 best .. 31).
std::vector<std::string> jpegOutput(int px, int q, const std::string& outJpeg) {
  const std::string p = std::to_string(px);
  // The box is limited by both px and the picture's own size: with px 800, 4000x3000 becomes
  // 800x600 and 300x200 stays as it is.
  return {"-map", "0:v:0", "-an", "-sn", "-frames:v", "1", "-vf",
          "scale=w='min(" + p + ",iw)':h='min(" + p + ",ih)':force_original_aspect_ratio=decrease:force_divisible_by=2",
          "-pix_fmt", "yuvj420p", "-q:v", std::to_string(q), "-f", "image2", "-update", "1", outJpeg};
}

bool fileUnder(const std::string& path, std::int64_t bytes) {
  GStatBuf st;
  // An empty file is rejected too, because a tool can report success without having written a
  // picture.
  return g_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= bytes;
}

} // namespace

bool videoFrame(const std::string& in, const std::string& outJpeg, double seconds, const ToolBudget& budget,
                std::string& error) {
  char at[32];
  // Formats with a point whatever the locale: 12.5 becomes "12.500", where a decimal comma would
  // not be understood. Placed before the input, -ss seeks there instead of decoding up to it.
  g_ascii_formatd(at, sizeof at, "%.3f", seconds);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error", "-ss", at};
  append(argv, inputArgs(in));
  append(argv, jpegOutput(480, 3, outJpeg));
  const double allowed = toolSeconds(std::nullopt, budget.ceilingSeconds);
  auto run = runTool(argv, allowed, budget, false);
  if (run.ok && fileUnder(outJpeg, kCoverBytes)) return true;
  error = stoppedError(run, allowed, "无法截取封面画面");
  return false;
}

bool firstPicture(const std::string& in, const std::string& outJpeg, const ToolBudget& budget, std::string& error) {
  const double allowed = toolSeconds(std::nullopt, budget.ceilingSeconds);
  // Smaller and coarser until it fits: a photo fits at the first step, noise may not.
  for (auto [px, q] : {std::pair{kCoverPixels, 4}, std::pair{kCoverPixels, 12}, std::pair{kCoverPixels / 2, 20}}) {
    // Each attempt overwrites the last one's file and gets the full time allowance again, so one
    // call can take up to three allowances.
    auto argv = pictureInput(in);
    append(argv, jpegOutput(px, q, outJpeg));
    auto run = runTool(argv, allowed, budget, false);
    if (!run.ok) {
      // Gives up at once, since a smaller size would not make an unreadable picture readable.
      error = stoppedError(run, allowed, "不是能读的图片");
      return false;
    }
    if (fileUnder(outJpeg, kCoverBytes)) return true;
  }
  // The last attempt left a file that is over the limit, so it is removed before failing.
  g_unlink(outJpeg.c_str());
  error = "图片压不到 " + std::to_string(kCoverBytes / 1024) + " KB 以内";
  return false;
}

bool pdfFirstPage(const std::string& in, const std::string& outPrefix, const ToolBudget& budget, std::string& error) {
  const double allowed = toolSeconds(std::nullopt, budget.ceilingSeconds);
  // An absolute input path starts with "/", so it never reads as an option.
  auto run = runTool({"pdftoppm", "-png", "-f", "1", "-l", "1", "-scale-to", "480", "-singlefile", absolutePath(in),
                      outPrefix},
                     allowed, budget, false);
  // The page is a PNG, not a JPEG, and may take four times the usual limit: 1200 KB.
  if (run.ok && fileUnder(outPrefix + ".png", kCoverBytes * 4)) return true;
  error = stoppedError(run, allowed, "PDF 打不开");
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
    // A read error gives no hash at all rather than the hash of a part, which could never match
    // the whole file.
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
  // A file shorter than n gives a shorter string, and one that cannot be opened an empty one, so
  // callers must not count on n bytes.
  std::size_t got = std::fread(out.data(), 1, n, f.get());
  out.resize(got);
  return out;
}

} // namespace fs
