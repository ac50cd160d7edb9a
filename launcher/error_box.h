#pragma once
// The launcher's modal error box.
// Thread: the process's main thread (the Qt UI thread).
#include <functional>
#include <string>

namespace live {

// Shows a modal critical message box. Never throws: a box that cannot be shown
// (no GUI, no display) is skipped.
void show_error_box(const std::string& title, const std::string& text);

// Test seam: while set, boxes are handed to `recorder` instead of being shown,
// so automated runs are never blocked by a modal dialog. Pass nullptr to
// restore the real box.
using ErrorBoxRecorder = std::function<void(const std::string& title, const std::string& text)>;
void set_error_box_recorder(ErrorBoxRecorder recorder);

}  // namespace live
