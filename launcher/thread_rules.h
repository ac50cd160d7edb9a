#pragma once
// The thread rules that headers state ("UI thread", "the session loop"),
// checked where a check costs a comparison. A breach is a programming fault:
// it is logged once per place, as an error on the host channel with the
// caller's frames, and the program goes on. With LIVE_FATAL_THREAD_CHECKS in
// the environment (the test runs set it) it aborts there instead, so that a
// test that strays fails where it strayed.
//
// Thread: any.
#include <source_location>

namespace live {

// The thread the application object lives on; false when there is none.
bool on_ui_thread();

// Reports a breach of `rule` at `where` (see above).
void thread_rule_broken(const char* rule, const std::source_location& where = std::source_location::current());

inline void expect_ui_thread(const std::source_location& where = std::source_location::current()) {
  if (!on_ui_thread()) thread_rule_broken("the UI thread", where);
}

}  // namespace live
