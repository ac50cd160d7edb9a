#pragma once
// The thread rules that headers state ("UI thread", "the session loop"),
// checked where a check costs a comparison. A breach is a programming fault:
// it is logged once per place, as an error on the host channel with the
// caller's frames, and the program goes on. With LIVE_FATAL_THREAD_CHECKS in
// the environment (the test runs set it) it aborts there instead, so that a
// test that strays fails where it strayed.
//
// Thread: any.
namespace live {

// The thread the application object lives on; false when there is none.
bool on_ui_thread();

// Reports a breach of `rule` at a place of the code (see above).
void thread_rule_broken(const char* rule, const char* file, int line, const char* function);

}  // namespace live

// At the top of a function that belongs to the UI thread.
#define LIVE_EXPECT_UI_THREAD()                                                          \
  do {                                                                                   \
    if (!::live::on_ui_thread()) ::live::thread_rule_broken("the UI thread", __FILE__, __LINE__, __func__); \
  } while (0)
