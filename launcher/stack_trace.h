#pragma once
// Stack traces of failures, for the standard error stream.
// Thread: any; the trace of the last throw is kept per thread.
#include <exception>
#include <string>
#include <vector>

namespace live {

// Return addresses of the most recent C++ throw on this thread (captured at
// the throw itself, so it shows where the failure arose, even inside a
// loaded module). Empty when throws are not traced in this build.
std::vector<void*> last_throw_frames();

// The calling thread's current frames.
std::vector<void*> current_frames();

// "  #0 function (module+0xoffset)" lines.
std::string format_frames(const std::vector<void*>& frames);

// The failure's type name (demangled) and its message.
std::string exception_type_name(const std::exception_ptr& failure);
std::string exception_message(const std::exception_ptr& failure);

// The whole report: heading, type and message, and the frames of the throw
// (or, when those are unknown, of the place that caught it).
std::string format_failure_trace(const std::exception_ptr& failure);

}  // namespace live
