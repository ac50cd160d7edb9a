#pragma once
// This user's directory for files that live only while the program runs (the
// instance socket and lock, the alarm tone). Such files must not sit at a
// predictable name in a directory other users can write to: another user
// could take the name first, or plant a symlink we would write through.
//
// Thread: any.
#include <filesystem>
#include <string>

namespace receiver {

// The first of $XDG_RUNTIME_DIR/live-receiver, /tmp/live-receiver-<uid> and
// the configuration's directory that is (or can be made) a real directory
// owned by this user with mode 0700; a candidate that is a symlink or
// belongs to someone else is passed over, with a warning. `socket_name`,
// when given, must fit a local socket's address inside the directory (about
// 107 bytes in all); a candidate too long for it is passed over too. Throws
// std::runtime_error when none qualifies.
std::filesystem::path private_runtime_dir(const std::string& socket_name = {});

// Whether `dir` is a directory (not a symlink) owned by this user; when it
// is, its mode is tightened to 0700. Creates it (0700) when missing and its
// parent exists.
bool make_private_dir(const std::filesystem::path& dir);

}  // namespace receiver
