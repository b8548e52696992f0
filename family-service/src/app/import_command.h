// family-service import --settings FILE --data DIR --family ID_OR_NICKNAME --title TITLE
//                       --type video|music|book [--ages 3-5] [--cover IMAGE] [--hls] [--] PATH...
#pragma once

namespace fs {

// Runs the import command (argv[0] is "import"); returns the exit status:
// 0 all files added or already there, 1 some files refused (the rest added)
// or a start-up error, 2 bad arguments.
int runImportCommand(int argc, char** argv);

} // namespace fs
