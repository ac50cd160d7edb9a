#pragma once
// Starts a helper program of a test (a TURN server, a proxy, a client)
// found on PATH, with its output thrown away: the test judges it by what it
// does, and its chatter would bury the test's own.
//
// Thread: any.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// The program's pid, or -1 when it could not be started. Its stdout goes
// to /dev/null, and its stderr too unless `keep_stderr`.
inline pid_t spawn_quiet(std::vector<std::string> words, bool keep_stderr = false) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!keep_stderr) posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

}  // namespace test_support
