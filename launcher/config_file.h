#pragma once
// Reading and persisting the configuration file.
// Thread: any; concurrent saves of the same file are serialised inside.
#include <filesystem>
#include <string>

#include "launcher/config_tree.h"

namespace live {

// $LIVE_RECEIVER_CONFIG, or else ~/.config/live-receiver/config.json.
std::filesystem::path default_config_path();

struct LoadedConfig {
  Json tree;                            // always an object
  std::filesystem::path moved_aside;    // set when an unreadable file was moved away
  std::string problem;                  // why it was moved (for the log)
};

// Reads the file. A missing file gives {}. A file that does not parse, is
// nested deeper than MAX_JSON_DEPTH, or whose top level is not an object, is renamed to "<name>.broken-<stamp>" so
// nothing the user had is lost, and the program starts from {}.
LoadedConfig load_config_file(const std::filesystem::path& path);

// Writes the whole tree atomically: a temporary file in the same directory,
// written, flushed and synced, then renamed over the target. A failed write
// (full disk, quota, crash) leaves the previous file as it was and no
// temporary behind. The file is readable by its owner only. Throws
// std::system_error on failure.
void save_config_file(const std::filesystem::path& path, const Json& tree);

// Makes the missing directories of `dir` with mode 0700: a directory others
// may write to would let them replace our files, so the ones we make are the
// owner's alone, whatever the umask. Existing directories are left as they
// are. Throws std::system_error.
void create_private_directories(const std::filesystem::path& dir);

}  // namespace live
