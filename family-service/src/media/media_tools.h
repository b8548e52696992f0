// The outside programs of the media import: ffprobe, ffmpeg and poppler's
// pdftoppm, always started with an argument vector (never a shell) and with
// absolute "file:" input paths, so that no file name can read as an option
// or a protocol. Blocking calls: run them off the main loop.
#pragma once

#include "media/import_rules.h"

#include <functional>
#include <optional>
#include <string>

namespace fs {

// Runs argv; true on exit status 0. `out` gets stdout, `err` the end of stderr.
bool runTool(const std::vector<std::string>& argv, std::string* out, std::string* err);

// The absolute form of a path (relative to the current directory).
std::string absolutePath(const std::string& path);

std::optional<ProbeInfo> probeMedia(const std::string& path, std::string& error);

// Converts (or copies streams of) `in` into `out` as `plan` says; with `hls`,
// `out` is the playlist and segments go next to it. `onPercent` gets the
// percent done from ffmpeg's progress output.
bool convertMedia(const std::string& in, const std::string& out, const MediaPlan& plan, bool hls,
                  std::optional<double> duration, const std::function<void(int)>& onPercent, std::string& error);

// A JPEG (at most 480 px wide) of the picture at `seconds` of a video.
bool videoFrame(const std::string& in, const std::string& outJpeg, double seconds, std::string& error);
// A JPEG of the first picture stream of a file: embedded cover art, or a picture file.
bool firstPicture(const std::string& in, const std::string& outJpeg, std::string& error);
// A PNG of the first page of a PDF (pdftoppm); `outPrefix` + ".png" is written.
bool pdfFirstPage(const std::string& in, const std::string& outPrefix, std::string& error);

// SHA-256 of a file's content, hex; nullopt when it cannot be read.
std::optional<std::string> fileSha256(const std::string& path);
// The first bytes of a file.
std::string fileHead(const std::string& path, std::size_t n);

} // namespace fs
