// pavoli-kids: reads no command line, environment variable or configuration file.
#include "app/application.h"
#include "assets/asset_table.h"

int main() { return shell::run(shell::packed_assets()); }
