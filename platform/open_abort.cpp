// Cutting an opening capture short from another thread (see OpenAbort).
#include "platform/screen_capture.h"

namespace live::platform {

void OpenAbort::abort() {
  // The hook runs under the lock, so that an opening that clears it (before
  // freeing what it points at) waits for a run in progress.
  std::lock_guard lock(mutex_);
  if (aborted_) return;
  aborted_ = true;
  if (hook_) hook_();
}

bool OpenAbort::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void OpenAbort::on_abort(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
  if (aborted_ && hook_) hook_();
}

}  // namespace live::platform
