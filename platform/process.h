#pragma once
// Starting a program with its standard streams on the null device, never
// through a shell. Thread: any.
#include <sys/types.h>

#include <string>
#include <vector>

namespace live::platform {

// argv[0] is looked up along PATH unless it holds a '/'. `own_group` puts the
// child in a process group of its own, so a terminal's Ctrl+C on us does not
// reach it. Throws std::system_error when it cannot be started.
pid_t spawn_quiet(const std::vector<std::string>& argv, bool own_group = false);

// Reaps a child nobody waits for, so it leaves no zombie.
void reap_later(pid_t pid);

}  // namespace live::platform
