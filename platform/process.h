#pragma once
// Starting a program with its standard streams on the null device, never
// through a shell. Thread: any.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace live::platform {

// argv[0] is looked up along PATH unless it holds a '/'. `own_group` puts the
// child in a process group of its own, so a terminal's Ctrl+C on us does not
// reach it. Throws std::system_error when it cannot be started.
pid_t spawn_quiet(const std::vector<std::string>& argv, bool own_group = false);

// Reaps a child nobody waits for, so it leaves no zombie.
void reap_later(pid_t pid);

// Waits up to `limit` for child `pid` to end, woken by its end (not by
// polling). Its wait status once it ended and was reaped (-1, which is
// neither an exit nor a signal, when it cannot be waited for); nothing while
// it still runs (it is not reaped: the caller still owns it).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace live::platform
