// The outside programs of the media import: ffprobe, ffmpeg and poppler's
// pdftoppm, always started with an argument vector (never a shell) and with
// absolute "file:" input paths, so that no file name can read as an option
// or a protocol. Each run is bounded: its own process group, a CPU-time
// limit, and a wall-time bound past which (or when the request it serves
// goes away) the whole group gets SIGKILL. Blocking calls: run them off the
// main loop.
#pragma once

#include "media/import_rules.h"

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>

namespace fs {

// What bounds the tool runs for one file.
struct ToolBudget {
  int ceilingSeconds = kToolCeilingSeconds;  // no run lasts longer, whatever the file says
  GCancellable* cancellable = nullptr;       // cancelled when the request goes away
  std::string label;                         // the file's name, for the log
};

struct ToolRun {
  bool ok = false;         // exit status 0
  bool timedOut = false;   // stopped at its bound
  bool cancelled = false;  // stopped because the request went away
  std::string out;         // standard output (when asked for)
  std::string err;         // the end of standard error
};

// Runs argv for at most `seconds` (wall time; CPU time is limited to as much
// per core). `onLine` gets each line of standard output, whatever its bytes;
// otherwise standard output is kept in `out` when `keepOut`.
ToolRun runTool(const std::vector<std::string>& argv, double seconds, const ToolBudget& budget, bool keepOut,
                const std::function<void(std::string_view)>& onLine = nullptr);

// The absolute form of a path (relative to the current directory).
std::string absolutePath(const std::string& path);

std::optional<ProbeInfo> probeMedia(const std::string& path, const ToolBudget& budget, std::string& error);

// Converts (or copies streams of) `in` into `out` as `plan` says; with `hls`,
// `out` is the playlist and segments go next to it. `onPercent` gets the
// percent done from ffmpeg's progress output.
bool convertMedia(const std::string& in, const std::string& out, const MediaPlan& plan, bool hls,
                  std::optional<double> duration, const ToolBudget& budget, const std::function<void(int)>& onPercent,
                  std::string& error);

// A JPEG (at most 480 px wide) of the picture at `seconds` of a video.
bool videoFrame(const std::string& in, const std::string& outJpeg, double seconds, const ToolBudget& budget,
                std::string& error);
// A JPEG of the first picture stream of a file (embedded cover art, or a
// picture file of any size), scaled into kCoverPixels and at most kCoverBytes.
bool firstPicture(const std::string& in, const std::string& outJpeg, const ToolBudget& budget, std::string& error);
// A PNG of the first page of a PDF (pdftoppm); `outPrefix` + ".png" is written.
bool pdfFirstPage(const std::string& in, const std::string& outPrefix, const ToolBudget& budget, std::string& error);

// SHA-256 of a file's content, hex; nullopt when it cannot be read.
std::optional<std::string> fileSha256(const std::string& path);
// The first bytes of a file.
std::string fileHead(const std::string& path, std::size_t n);

} // namespace fs
