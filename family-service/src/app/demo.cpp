/*
 * Makes a small sample library on first use and gives its family a fresh passcode on request.
 * Cairo draws the covers and picture books and ffmpeg generates the clips and tunes, all inside a
 * work folder. That folder is then renamed into place, and the family, collections and episodes
 * are recorded together with a marker that makes later calls return at once. Errors come back as
 * false with a text, and since the marker is written last, a failed run is repeated from the
 * start. refreshDemoPasscode relies on the family id stored by that step.
 */
#include "app/demo.h"

#include "api/signing.h"
#include "app/glib_extra.h"
#include "media/importer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <glib/gstdio.h>
#include <sodium.h>

#include <cmath>
#include <deque>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs {

namespace {

// Both names are keys in the store's metadata: the first marks finished content, the second holds
// the demo family's id as decimal text.
constexpr const char* kDemoMarker = "demo_content";
constexpr const char* kDemoFamily = "demo_family";
constexpr const char* kFont = "WenQuanYi Micro Hei";

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

// Channels run from 0 to 1, as cairo expects.
struct Rgb {
  double r, g, b;
};

// Unpacks 0xRRGGBB: 0x9FD8FF gives 159, 216 and 255, so about 0.62, 0.85 and 1.0.
Rgb hex(unsigned v) { return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0}; }
void setColor(cairo_t* cr, Rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

void centeredText(cairo_t* cr, const std::string& text, double cx, double y, double size, Rgb color) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  setColor(cr, color);
  // Centres the visible ink rather than the advance width. For cx 200, a width of 100 and a
  // bearing of 4, the pen starts at 146 and the ink covers 150 to 250. y is the baseline.
  cairo_move_to(cr, cx - ext.width / 2 - ext.x_bearing, y);
  cairo_show_text(cr, text.c_str());
}

// A round "planet" cover with the collection's title.
void drawCover(cairo_t* cr, double w, double h, Rgb top, Rgb bottom, Rgb planet, const std::string& title,
               const std::string& badge) {
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(bg, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(bg, 1, bottom.r, bottom.g, bottom.b);
  cairo_set_source(cr, bg);
  cairo_paint(cr);
  cairo_pattern_destroy(bg);
  // stars
  setColor(cr, hex(0xFFFFFF), 0.8);
  // The remainders scatter the stars without random numbers, so a cover looks the same on each
  // run. On a 400 by 400 cover, star 4 has 4 * 97 + 31 = 419, so x is 19, and 229 against a limit
  // of 220, so y is 9.
  for (int i = 0; i < 14; ++i) {
    double x = std::fmod(i * 97.0 + 31, w), y = std::fmod(i * 53.0 + 17, h * 0.55);
    cairo_arc(cr, x, y, 2 + (i % 3), 0, 2 * M_PI);
    cairo_fill(cr);
  }
  // planet with a ring
  setColor(cr, planet);
  // The sizes are fractions of the width and height, so the drawing scales with the surface.
  cairo_arc(cr, w / 2, h * 0.45, w * 0.26, 0, 2 * M_PI);
  cairo_fill(cr);
  setColor(cr, hex(0xFFFFFF), 0.35);
  cairo_arc(cr, w / 2 - w * 0.08, h * 0.45 - w * 0.08, w * 0.07, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_save(cr);
  cairo_translate(cr, w / 2, h * 0.45);
  cairo_scale(cr, 1.0, 0.28);
  cairo_set_line_width(cr, w * 0.03);
  setColor(cr, hex(0xFFF1D2), 0.9);
  cairo_arc(cr, 0, 0, w * 0.38, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_stroke(cr);
  centeredText(cr, badge, w / 2, h * 0.5, w * 0.12, hex(0x20344E));
  // title band
  setColor(cr, hex(0xFFFFFF), 0.85);
  cairo_rectangle(cr, 0, h * 0.78, w, h * 0.22);
  cairo_fill(cr);
  centeredText(cr, title, w / 2, h * 0.92, w * 0.09, hex(0x20344E));
}

bool writeCoverPng(const std::string& path, Rgb top, Rgb bottom, Rgb planet, const std::string& title,
                   const std::string& badge, std::string& error) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 400));
  Cairo cr(cairo_create(s.get()));
  drawCover(cr.get(), 400, 400, top, bottom, planet, title, badge);
  // Unlike the books, the cover reaches the disk just here, so this one status covers the file's
  // creation and its writing.
  if (cairo_surface_write_to_png(s.get(), path.c_str()) != CAIRO_STATUS_SUCCESS) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// friendColor fills the figure's body, head and ears; sky and ground fill the background.
struct BookPage {
  Rgb sky, ground, friendColor;
  std::string line;
};

// One picture-book page: sky, ground, sun, a round friend and one line of text.
void drawPage(cairo_t* cr, double w, double h, const BookPage& p, int number) {
  setColor(cr, p.sky);
  cairo_paint(cr);
  setColor(cr, p.ground);
  cairo_rectangle(cr, 0, h * 0.68, w, h * 0.32);
  cairo_fill(cr);
  setColor(cr, hex(0xFFD45C));
  cairo_arc(cr, w * 0.85, h * 0.15, h * 0.08, 0, 2 * M_PI);
  cairo_fill(cr);
  // a rabbit-like friend: body, head, ears, eyes
  double cx = w * (0.3 + 0.1 * (number % 4)), cy = h * 0.55;
  // The page number picks one of four places for the figure: at width 800, page 1 puts it at 320,
  // page 3 at 480 and page 4 back at 240.
  setColor(cr, p.friendColor);
  cairo_arc(cr, cx, cy, h * 0.12, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_arc(cr, cx, cy - h * 0.17, h * 0.08, 0, 2 * M_PI);
  cairo_fill(cr);
  for (int side : {-1, 1}) {
    // The scale squeezes a circle into a tall ellipse for an ear. The path keeps its shape after
    // the restore, so the fill can follow it, and the next ear starts from the normal coordinates.
    cairo_save(cr);
    cairo_translate(cr, cx + side * h * 0.04, cy - h * 0.3);
    cairo_scale(cr, 0.35, 1.0);
    cairo_arc(cr, 0, 0, h * 0.07, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
  }
  setColor(cr, hex(0x20344E));
  for (int side : {-1, 1}) {
    cairo_arc(cr, cx + side * h * 0.03, cy - h * 0.18, h * 0.01, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  // The band is painted after the figure so that the line of text stays readable whatever lies
  // behind it.
  setColor(cr, hex(0xFFFFFF), 0.9);
  cairo_rectangle(cr, w * 0.08, h * 0.78, w * 0.84, h * 0.14);
  cairo_fill(cr);
  centeredText(cr, p.line, w / 2, h * 0.87, h * 0.055, hex(0x20344E));
  centeredText(cr, std::to_string(number), w - 30, h - 14, 16, hex(0x20344E));
}

// Writes the pages to a PDF and the first page again as a PNG cover. The list must not be empty,
// because the cover reads its front element.
bool writeBook(const std::string& pdfPath, const std::string& pngPath, const std::vector<BookPage>& pages,
               std::string& error) {
  // These are points for the PDF and drawing units for the cover.
  const double w = 800, h = 600;
  {
    Surface pdf(cairo_pdf_surface_create(pdfPath.c_str(), w, h));
    Cairo cr(cairo_create(pdf.get()));
    int n = 1;
    for (const auto& p : pages) {
      drawPage(cr.get(), w, h, p, n++);
      // Ends the current PDF page; without it all pages would be drawn over one another.
      cairo_show_page(cr.get());
    }
    // The PDF is completed by the finish call, so the status has to be read after it to catch
    // write errors.
    cairo_surface_finish(pdf.get());
    if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS) {
      error = "cannot write " + pdfPath;
      return false;
    }
  }
  Surface img(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 300));
  Cairo cr(cairo_create(img.get()));
  // Halves the 800 by 600 drawing to fill the 400 by 300 image, so drawPage needs no second
  // layout.
  cairo_scale(cr.get(), 0.5, 0.5);
  drawPage(cr.get(), w, h, pages.front(), 1);
  if (cairo_surface_write_to_png(img.get(), pngPath.c_str()) != CAIRO_STATUS_SUCCESS) {
    error = "cannot write " + pngPath;
    return false;
  }
  return true;
}

// Runs ffmpeg jobs, two at a time (argv only, no shell).
class FfmpegJobs {
public:
  explicit FfmpegJobs(std::string ffmpeg) : ffmpeg_(std::move(ffmpeg)) {}

  // Jobs are only queued here, without the program name; the output path must come last, as runAll
  // uses it to name the job in errors.
  void add(std::vector<std::string> args) { pending_.push_back(std::move(args)); }

  // Starts queued jobs until two are running, then waits for the older one before starting
  // another. After a failure nothing new is started, the queue is emptied, and jobs already
  // running are still waited for. The result is true just when every job succeeded.
  bool runAll(std::string& error) {
    std::deque<std::pair<GRef<GSubprocess>, std::string>> running;
    bool ok = true;
    auto waitOldest = [&] {
      // The pair is moved out before the pop, which would otherwise destroy the process handle
      // still needed below.
      auto [proc, what] = std::move(running.front());
      running.pop_front();
      char* errText = nullptr;
      GErrorOut err;
      // Waits for the process and collects its error output. The call succeeding says nothing
      // about ffmpeg's own result, hence the separate tests for a normal exit and for status 0.
      bool communicated = g_subprocess_communicate_utf8(proc.get(), nullptr, nullptr, nullptr, &errText, err.out());
      GCharPtr stderrText(errText);
      if (!communicated || !g_subprocess_get_if_exited(proc.get()) || g_subprocess_get_exit_status(proc.get()) != 0) {
        // Keeps the first failure's text; later ones, often mere consequences, do not overwrite
        // it.
        if (ok) {
          error = "ffmpeg failed for " + what + ": " +
                  (communicated ? (stderrText ? std::string(stderrText.get()) : std::string()) : err.message());
        }
        ok = false;
      }
    };
    while (!pending_.empty() || !running.empty()) {
      if (!pending_.empty() && running.size() < 2 && ok) {
        // -nostdin keeps ffmpeg from reading the service's input, -y replaces existing files
        // without asking, and the error log level limits what lands in the message.
        std::vector<std::string> args = {ffmpeg_, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
        for (auto& a : pending_.front()) args.push_back(a);
        std::string what = args.back();
        pending_.pop_front();
        // argv holds pointers into args, so args has to stay unchanged until the process is
        // started. The null pointer added below marks the end of the list.
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        GErrorOut err;
        GRef<GSubprocess> proc = GRef<GSubprocess>::adopt(g_subprocess_newv(
            argv.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
            err.out()));
        if (!proc) {
          error = std::string("cannot start ffmpeg: ") + err.message();
          ok = false;
          // Returns to the loop with ok false, so that a job already running is collected before
          // the function ends.
          continue;
        }
        running.emplace_back(std::move(proc), what);
        continue;
      }
      // Reached with nothing running when a start failed; there is nothing to wait for, so the
      // loop ends although jobs may still be queued.
      if (running.empty()) break;
      waitOldest();
      if (!ok) pending_.clear();
    }
    return ok;
  }

private:
  std::string ffmpeg_;
  std::deque<std::vector<std::string>> pending_;
};

std::string videoSource(int variant, double seconds) {
  // Cheap generated pictures: the demo must be made in seconds on two cores.
  std::string d = std::to_string(seconds);
  // The remainder lets any non-negative variant pick a pattern. All are 320 by 180 at 15 frames
  // per second, a rate the keyframe spacing of the encoder options depends on.
  switch (variant % 5) {
    case 0: return "testsrc2=size=320x180:rate=15:duration=" + d;
    case 1: return "smptebars=size=320x180:rate=15:duration=" + d;
    case 2:
      return "color=c=0x9FD8FF:size=320x180:rate=15:duration=" + d +
             ",drawbox=x='mod(t*60\\,320)':y=60:w=60:h=60:color=0xE9AC57:t=fill";
    case 3: return "gradients=size=320x180:rate=15:speed=0.05:duration=" + d;
    default: return "testsrc=size=320x180:rate=15:duration=" + d;
  }
}

std::string drawLabel(const std::string& text) {
  // The result is a filter to append to a video source after a comma. It centres the text and
  // keeps it 20 pixels above the lower edge. The text is inserted without escaping, so labels must
  // not contain characters special to ffmpeg's filter syntax, such as ":" or ",".
  return "drawtext=font=" + std::string(kFont) + ":text=" + text +
         ":fontsize=28:fontcolor=white:box=1:boxcolor=0x20344E@0.6:boxborderw=8:x=(w-text_w)/2:y=h-text_h-20";
}

// A little tune: one decaying sine per note.
std::string melody(const std::vector<double>& notes, double noteSeconds) {
  std::ostringstream f;
  f << "0";
  // Sums frequency times a 0-or-1 switch, so that one note counts at a time: 262 and 392 at 0.45
  // seconds are on from 0 to 0.4499 and from 0.45 to 0.8999. between() includes both ends, so
  // without the small gap two frequencies could add up at a boundary.
  for (std::size_t i = 0; i < notes.size(); ++i)
    f << "+" << notes[i] << "*between(t," << i * noteSeconds << "," << (i + 1) * noteSeconds << "-0.0001)";
  std::ostringstream e;
  // The mod restarts the decay at each note; after 0.45 seconds the volume has fallen to
  // exp(-2.25), about a tenth. The quotes keep the commas of the expression from being read as
  // filter separators.
  e << "aevalsrc='0.3*exp(-5*mod(t," << noteSeconds << "))*sin(2*PI*t*(" << f.str()
    << "))':s=44100:d=" << notes.size() * noteSeconds;
  return e.str();
}

bool makeDir(const std::string& path, std::string& error) {
  // An existing folder counts as success, and missing parents are created too.
  if (g_mkdir_with_parents(path.c_str(), 0755) != 0) {
    error = "cannot create " + path + ": " + g_strerror(errno);
    return false;
  }
  return true;
}

// The texts are copied into the episode row unchanged, so the table below supplies them in stored
// form, with the media marker already in front.
struct DemoEpisode {
  std::string title;
  std::string mediaType;
  std::string resource;  // relative to media/demo
  std::string cover;     // relative to media/demo, "" = none
  std::optional<double> duration;
};

struct DemoCollection {
  std::string slug, title, type;
  std::string cover;  // stored URL form
  // Unset limits stay unset in the row, and collectionJson then omits them.
  std::optional<std::int64_t> ageMin, ageMax;
  std::vector<DemoEpisode> episodes;
};

} // namespace

std::string randomPasscode() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  // Adds 0 to 899,999 to 100,000, so the result always has six digits and no leading zero.
  // randombytes_uniform avoids the bias of a plain remainder.
  return std::to_string(100000 + randombytes_uniform(900000));
}

// Returns true without work when the marker is present. The order is deliberate: generate
// everything in the work folder, rename it, then write the rows, so that the rows never point to
// media that was not made.
bool ensureDemoContent(Store& store, const DataPaths& paths,
                       const std::function<std::string(const std::string&)>& hashPasscode, std::string& error) {
  if (store.meta(kDemoMarker)) return true;

  // Looked up before anything is created, so a machine without ffmpeg is left unchanged.
  GCharPtr ffmpegPath(g_find_program_in_path("ffmpeg"));
  if (!ffmpegPath) {
    error = "ffmpeg is needed to make the demo content (apt-get install ffmpeg)";
    return false;
  }

  const std::string demoDir = paths.media + "/demo";
  // Lies beside the final folder, so that moving it is a rename instead of a copy.
  const std::string work = paths.media + "/.demo-work";
  removeTree(work);  // left over from an interrupted run
  // The drawing code and the ffmpeg jobs write into these folders and expect them to exist,
  // including one per HLS episode for its segments.
  for (const char* sub : {"covers", "bobo-bear", "dino-team", "ocean-hls/ep1", "ocean-hls/ep2", "bedtime-songs",
                          "little-star", "colors-book", "rabbit-book"}) {
    if (!makeDir(work + "/" + sub, error)) return false;
  }
  auto W = [&](const std::string& rel) { return work + "/" + rel; };

  // Covers and books (cairo).
  struct CoverDesign {
    const char* file;
    unsigned top, bottom, planet;
    const char* title;
    const char* badge;
  };
  const CoverDesign covers[] = {
      {"bobo-bear", 0x9FD8FF, 0xFFF3DC, 0xE9AC57, "小熊波波的一天", "熊"},
      {"ocean-hls", 0x5BB6E8, 0xC9EBFF, 0x1C6E9E, "海底小世界", "海"},
      {"bedtime-songs", 0x2C3E70, 0x8E9BD6, 0xF7C97A, "晚安儿歌", "歌"},
      {"little-star", 0x1B2A4A, 0x5566AA, 0xFFE27A, "小星星", "星"},
      {"colors-book", 0xE1F8E9, 0xFFF7E6, 0x7CCB95, "认识颜色", "色"},
      {"rabbit-book", 0xFDE2E1, 0xFFF8F1, 0xF4A6A6, "小兔子找朋友", "兔"},
  };
  for (const auto& c : covers) {
    if (!writeCoverPng(W(std::string("covers/") + c.file + ".png"), hex(c.top), hex(c.bottom), hex(c.planet), c.title,
                       c.badge, error))
      return false;
  }
  const std::vector<BookPage> colorsBook1 = {
      {hex(0xFFE3E3), hex(0xE4705C), hex(0xE4705C), "红色的苹果，圆圆的"},
      {hex(0xFFF4D6), hex(0xF7C97A), hex(0xF2B233), "黄色的香蕉，弯弯的"},
      {hex(0xE1F8E9), hex(0x7CCB95), hex(0x4FA86A), "绿色的青蛙，跳跳跳"},
  };
  const std::vector<BookPage> colorsBook2 = {
      {hex(0xDFF3FF), hex(0x5BB6E8), hex(0x1C6E9E), "蓝色的大海，哗啦啦"},
      {hex(0xF1E6FF), hex(0xB28DE0), hex(0x8A63C9), "紫色的葡萄，一串串"},
      {hex(0xFFF1E0), hex(0xF5A15B), hex(0xE9822F), "橙色的橘子，甜甜的"},
      {hex(0xFFFFFF), hex(0xDDDDDD), hex(0xBBBBBB), "白色的云朵，软软的"},
  };
  const std::vector<BookPage> rabbitBook = {
      {hex(0xDFF3FF), hex(0x9BD77A), hex(0xF4F4F4), "小兔子一个人在草地上"},
      {hex(0xDFF3FF), hex(0x9BD77A), hex(0xC89B6D), "它遇见了小松鼠"},
      {hex(0xFFF4D6), hex(0x9BD77A), hex(0xE9AC57), "又遇见了小黄狗"},
      {hex(0xFFE3E3), hex(0x9BD77A), hex(0xF4A6A6), "大家一起做游戏"},
      {hex(0x2C3E70), hex(0x4F7A4F), hex(0xF4F4F4), "晚安，好朋友们"},
  };
  // The || stops at the first book that fails, so error describes that one.
  if (!writeBook(W("colors-book/book1.pdf"), W("colors-book/book1.png"), colorsBook1, error) ||
      !writeBook(W("colors-book/book2.pdf"), W("colors-book/book2.png"), colorsBook2, error) ||
      !writeBook(W("rabbit-book/book1.pdf"), W("rabbit-book/book1.png"), rabbitBook, error))
    return false;

  // Video and audio (ffmpeg): short and small.
  FfmpegJobs jobs(ffmpegPath.get());
  // Clip length in seconds, used both to generate the files and as the duration stored for the
  // episodes.
  const double clip = 5.0;
  // Favours speed and small files over quality. yuv420p is the pixel format players commonly
  // support, and 30 frames per keyframe group at 15 frames per second means a keyframe at least
  // every two seconds.
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-pix_fmt", "yuv420p",
                                         "-g", "30", "-c:a", "aac", "-b:a", "48k", "-ac", "1"};
  auto mp4 = [&](int variant, const std::string& label, double tone, const std::string& out) {
    // Two generated inputs, picture and tone, go into one file.
    std::vector<std::string> a = {"-f", "lavfi", "-i", videoSource(variant, clip) + "," + drawLabel(label),
                                  "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone) + ":duration=" + std::to_string(clip)};
    a.insert(a.end(), h264.begin(), h264.end());
    // faststart moves the index to the front of the MP4, so playback can begin before the whole
    // file has arrived.
    for (const char* s : {"-movflags", "+faststart", "-shortest"}) a.emplace_back(s);
    a.push_back(out);
    jobs.add(a);
  };
  auto still = [&](int variant, const std::string& label, const std::string& out) {
    // Takes the single frame two seconds into the pattern, so the clip has to last longer than
    // that.
    jobs.add({"-f", "lavfi", "-i", videoSource(variant, clip) + "," + drawLabel(label), "-ss", "2", "-frames:v", "1",
              "-q:v", "5", out});
  };
  auto hls = [&](int variant, const std::string& label, double tone, const std::string& dir) {
    std::vector<std::string> a = {"-f", "lavfi", "-i", videoSource(variant, clip) + "," + drawLabel(label),
                                  "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone) + ":duration=" + std::to_string(clip)};
    a.insert(a.end(), h264.begin(), h264.end());
    // A segment can only be cut at a keyframe, so keyframes are forced at 0, 2 and 4 seconds to
    // match the two-second target. A five-second clip gives segments of about 2, 2 and 1 seconds.
    for (const char* s : {"-shortest", "-force_key_frames", "expr:gte(t,n_forced*2)", "-f", "hls", "-hls_time", "2",
                          "-hls_playlist_type", "vod", "-hls_segment_filename"})
      a.emplace_back(s);
    a.push_back(dir + "/seg%03d.ts");
    // The playlist is the job's output and so comes last; the segment pattern before it is an
    // option's value.
    a.push_back(dir + "/index.m3u8");
    jobs.add(a);
  };
  mp4(0, "第1集 起床啦", 440, W("bobo-bear/ep1.mp4"));
  mp4(4, "第2集 去公园", 494, W("bobo-bear/ep2.mp4"));
  mp4(1, "第3集 晚安", 523, W("bobo-bear/ep3.mp4"));
  // The variant and label repeat those of the matching clip, so that the still shows what the
  // episode shows.
  still(0, "第1集 起床啦", W("bobo-bear/ep1.jpg"));
  still(4, "第2集 去公园", W("bobo-bear/ep2.jpg"));
  still(1, "第3集 晚安", W("bobo-bear/ep3.jpg"));
  mp4(2, "第1集 出发", 330, W("dino-team/ep1.mp4"));
  mp4(3, "第2集 找蛋", 392, W("dino-team/ep2.mp4"));
  still(2, "第1集 出发", W("dino-team/ep1.jpg"));
  still(3, "第2集 找蛋", W("dino-team/ep2.jpg"));
  hls(1, "第1集 小丑鱼", 587, W("ocean-hls/ep1"));
  hls(0, "第2集 大海龟", 659, W("ocean-hls/ep2"));
  // The second HLS episode gets no still; its cover is left empty in the table, and episodeJson
  // then leaves the key out.
  still(1, "第1集 小丑鱼", W("ocean-hls/ep1.jpg"));

  const double note = 0.45;
  // Frequencies in hertz, one per note. The number of notes sets the track's length, and the table
  // below repeats these counts.
  const std::vector<std::vector<double>> songs = {
      {262, 262, 392, 392, 440, 440, 392, 349, 349, 330, 330, 294, 294, 262},  // twinkle
      {330, 294, 262, 294, 330, 330, 330, 294, 294, 294, 330, 392, 392},      // mary
      {392, 330, 330, 349, 294, 294, 262, 294, 330, 349, 392, 392, 392},      // little bee
  };
  // Files are numbered from 1, so songs[0] becomes track1.mp3.
  for (std::size_t i = 0; i < songs.size(); ++i)
    jobs.add({"-f", "lavfi", "-i", melody(songs[i], note), "-c:a", "libmp3lame", "-b:a", "64k", "-ac", "1",
              W("bedtime-songs/track" + std::to_string(i + 1) + ".mp3")});
  jobs.add({"-f", "lavfi", "-i", melody(songs[0], 0.5), "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-movflags",
            "+faststart", W("little-star/track1.m4a")});
  // Nothing has been generated by ffmpeg until this call; the lines above just queued jobs.
  if (!jobs.runAll(error)) return false;

  // Everything made: move it into place, then record it in one transaction.
  removeTree(demoDir);
  // The old folder is removed first because a rename cannot replace one that has contents. If the
  // run stops after this point, the marker is still missing and the next run makes the media
  // again.
  if (g_rename(work.c_str(), demoDir.c_str()) != 0) {
    error = "cannot move the demo media into " + demoDir + ": " + g_strerror(errno);
    return false;
  }

  // expandUrl puts the media base URL in place of the marker, while paths starting with "/media/"
  // pass through it unchanged.
  const std::string M = "{media}/media/demo/";  // on the media file host
  const std::string S = "/media/demo/";         // a path on the service itself
  // The entries vary on purpose in what they exercise: a missing age range, an empty cover, an
  // unset duration, a slug that is not ASCII and a collection without episodes. Durations of tunes
  // are note length times note count, 0.45 * 14 = 6.3 seconds for the first, so they must follow
  // changes to the songs.
  const std::vector<DemoCollection> collections = {
      {"bobo-bear", "小熊波波的一天", "video", S + "covers/bobo-bear.png", 3, 5,
       {{"起床啦", "video", M + "bobo-bear/ep1.mp4", M + "bobo-bear/ep1.jpg", clip},
        {"去公园", "video", M + "bobo-bear/ep2.mp4", M + "bobo-bear/ep2.jpg", clip},
        {"晚安", "video", M + "bobo-bear/ep3.mp4", M + "bobo-bear/ep3.jpg", clip}}},
      {"ocean-hls", "海底小世界", "video", M + "covers/ocean-hls.png", std::nullopt, std::nullopt,
       {{"小丑鱼", "video", M + "ocean-hls/ep1/index.m3u8", M + "ocean-hls/ep1.jpg", clip},
        {"大海龟", "video", M + "ocean-hls/ep2/index.m3u8", "", clip}}},
      {"bedtime-songs", "晚安儿歌", "music", M + "covers/bedtime-songs.png", 3, 6,
       {{"小星星", "audio", M + "bedtime-songs/track1.mp3", M + "covers/bedtime-songs.png", note * 14},
        {"玛丽有只小羊羔", "audio", M + "bedtime-songs/track2.mp3", "", note * 13},
        {"小蜜蜂", "audio", M + "bedtime-songs/track3.mp3", "", std::nullopt}}},
      {"colors-book", "认识颜色", "book", S + "covers/colors-book.png", 3, 4,
       {{"红黄绿", "pdf", M + "colors-book/book1.pdf", M + "colors-book/book1.png", std::nullopt},
        {"蓝紫橙白", "pdf", M + "colors-book/book2.pdf", M + "colors-book/book2.png", std::nullopt}}},
      {"dino-team", "恐龙探险队", "video", "", 5, 6,
       {{"出发", "video", M + "dino-team/ep1.mp4", M + "dino-team/ep1.jpg", clip},
        {"找蛋", "video", M + "dino-team/ep2.mp4", M + "dino-team/ep2.jpg", clip}}},
      {"little-star", "小星星", "music", M + "covers/little-star.png", 3, 4,
       {{"小星星（单曲）", "audio", M + "little-star/track1.m4a", M + "covers/little-star.png", 0.5 * 14}}},
      {"小兔子找朋友", "小兔子找朋友", "book", S + "covers/rabbit-book.png", 4, 6,
       {{"小兔子找朋友", "pdf", M + "rabbit-book/book1.pdf", M + "rabbit-book/book1.png", std::nullopt}}},
      {"coming-soon", "新星球马上来", "video", "", 5, 6, {}},
  };

  db::Transaction tx(store.database());
  std::int64_t familyId = 0;
  if (auto existing = store.meta(kDemoFamily)) {
    // Reuses the family already recorded instead of creating a second one. The text was written by
    // to_string below; stoll throws on anything that is not a number.
    familyId = std::stoll(*existing);
  } else {
    FamilySettings s;
    s.nickname = "豆豆";
    s.dailyPlayMinutes = 30;
    s.screenDistanceEnabled = true;
    s.screenDistanceApp = 30;
    s.screenDistancePad = 40;
    s.screenDistancePc = 50;
    s.snapshotEnabled = 1;
    s.snapshotMaxPerEvent = 2;
    // This first passcode is hashed and its plain form dropped, so nobody can know it;
    // refreshDemoPasscode sets one that is returned in the clear.
    familyId = store.createFamily(s, hashPasscode(randomPasscode()), true);
    store.setMeta(kDemoFamily, std::to_string(familyId));
  }
  std::int64_t position = 0;
  for (const auto& c : collections) {
    Collection row;
    row.familyId = familyId;
    row.slug = c.slug;
    row.title = c.title;
    row.type = c.type;
    row.coverUrl = c.cover;
    row.ageMin = c.ageMin;
    row.ageMax = c.ageMax;
    // Positions start at 1 and follow the order of the table.
    std::int64_t collectionId = store.addCollection(row, ++position);
    std::int64_t number = 0;
    for (const auto& e : c.episodes) {
      Episode ep;
      ep.collectionId = collectionId;
      // The same count serves as the episode's number and as its position, restarting at 1 for
      // each collection.
      ep.episodeNumber = ++number;
      ep.title = e.title;
      ep.mediaType = e.mediaType;
      ep.coverUrl = e.cover;
      ep.resourceUrl = e.resource;
      ep.duration = e.duration;
      store.addEpisode(ep, number);
    }
  }
  // Written in the same transaction as the rows, so the marker and the content it vouches for are
  // committed together.
  store.setMeta(kDemoMarker, "1");
  tx.commit();
  return true;
}

std::optional<std::string> refreshDemoPasscode(Store& store,
                                               const std::function<std::string(const std::string&)>& hashPasscode) {
  auto id = store.meta(kDemoFamily);
  // Without a stored family id the demo content was never recorded, and there is no passcode to
  // renew.
  if (!id) return std::nullopt;
  auto family = store.familyById(std::stoll(*id));
  // Leaves the family alone when its passcode is no longer marked as a demo one, so a passcode
  // chosen since is not overwritten.
  if (!family || !family->passcodeIsDemo) return std::nullopt;
  // A new random passcode is tried whenever the store does not accept one. The limit of 20 keeps a
  // store that always refuses from causing an endless loop; the caller then gets nothing.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string passcode = randomPasscode();
    if (store.setPasscode(family->id, hashPasscode(passcode), true)) return passcode;
  }
  return std::nullopt;
}

} // namespace fs
