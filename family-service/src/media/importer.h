// Bringing a family's own files in: each file is checked, converted when the
// players cannot play it and given a cover in a staging folder of its own
// (prepareEpisode, no database, safe on a worker thread); the staged folders
// then move under media/lib/ and their rows are written in one transaction
// (commitEpisodes, on the database's thread). A run that dies before the
// commit leaves only staging folders, which sweepLibrary() removes.
#pragma once

#include "app/data_paths.h"
#include "media/import_rules.h"
#include "media/media_tools.h"
#include "store/library.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs {

struct StagedEpisode {
  std::string sourceName;  // the file's name as given, for messages
  std::string title;
  EpisodeKey key;          // its place in the collection's order
  std::string album;       // music: the album tag, whose art a track without its own shares
  std::string mediaType;
  std::string folder;        // staging folder (absolute); becomes media/lib/<name>
  std::string resourceFile;  // file name inside the folder
  std::string coverFile;     // "" = none
  std::optional<double> duration;
  std::string contentHash;
  MediaAction action = MediaAction::Copy;
};

struct StageResult {
  std::optional<StagedEpisode> episode;
  std::string error;  // why the file was refused
};

// A fresh staging folder under <data>/staging, under this process's lease (see sweepLibrary).
std::string newStagingFolder(const DataPaths& paths);

// Checks and stages one file for a collection of `type` ("video", "music", "book");
// every tool run for it stays within `budget`.
StageResult stageEpisode(const std::string& source, const std::string& displayName, const std::string& type,
                         bool hls, const DataPaths& paths, const ToolBudget& budget,
                         const std::function<void(int)>& onPercent);

// A collection cover from a picture file, scaled and staged as cover.jpg in a folder of its own.
std::optional<std::string> stageCover(const std::string& image, const DataPaths& paths, const ToolBudget& budget,
                                      std::string& error);

struct CommitTarget {
  std::int64_t familyId = 0;
  std::optional<std::int64_t> collectionId;  // add to this one, else find by title or create
  std::string title;
  std::string type;
  std::optional<std::pair<int, int>> ages;
  std::optional<std::string> coverFolder;  // from stageCover
};

struct CommitResult {
  std::int64_t collectionId = 0;
  bool createdCollection = false;
  std::vector<std::string> added;       // source names
  std::vector<std::string> duplicates;  // source names already in the collection
};

// Moves the staged folders under media/lib/ and writes their rows in one
// transaction; staged folders that were not used (duplicates) are removed.
// On failure it throws with every staged folder back in staging: they stay
// the caller's to remove (discardStaged).
CommitResult commitEpisodes(Library& library, const DataPaths& paths, const CommitTarget& target,
                            const std::vector<StagedEpisode>& staged);

// Removes staged folders that will not be committed.
void discardStaged(const std::vector<StagedEpisode>& staged, const std::optional<std::string>& coverFolder);

// Removes staging folders of processes that are gone (their lease is no longer
// locked; a live process's folders are never touched) and library folders no
// row refers to (left by a run that died between moving and committing).
void sweepLibrary(Library& library, const DataPaths& paths);

// Removes a library folder that a stored URL points into (nothing for other URLs).
void removeLibraryFilesOf(const DataPaths& paths, const std::string& storedUrl);

// Removes a folder and everything in it.
void removeTree(const std::string& path);

// Expands folders into their files (hidden files skipped) and puts all of
// them in episode order of their file names (numbered ones by number, then
// natural order); `missing` gets unreadable inputs.
std::vector<std::string> expandInputs(const std::vector<std::string>& inputs, std::vector<std::string>& missing);

} // namespace fs
