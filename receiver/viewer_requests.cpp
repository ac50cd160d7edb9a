#include "receiver/viewer_requests.h"

#include <exception>

#include "launcher/logging.h"

namespace receiver {
namespace {

struct Level {
  const char* name;
};
// The levels a viewer may choose; quality_profile gives what each means.
constexpr Level QUALITY_LEVELS[] = {{"smooth"}, {"balance"}, {"clear"}};

}  // namespace

live::Json clipboard_reply(const live::platform::ClipboardText& read) {
  using Outcome = live::platform::ClipboardText::Outcome;
  live::Json body = live::Json::object();
  if (read.outcome == Outcome::text && !read.text.empty()) {
    body["text"] = read.text;
    body["truncated"] = read.truncated;
  } else if (read.outcome == Outcome::failed) {
    body["error"] = std::string(CLIPBOARD_FAILED_PREFIX) + read.reason;
  } else {
    body["error"] = CLIPBOARD_NO_TEXT;
  }
  return live::Json{{"clipboard", std::move(body)}};
}

ViewerRequests::ViewerRequests(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.open_clipboard) hooks_.open_clipboard = [] { return live::platform::open_clipboard_reader(); };
}

ViewerRequests::~ViewerRequests() {
  stop();
  if (thread_.joinable()) thread_.join();
}

bool ViewerRequests::handle(const live::Json& event) {
  if (!event.is_object()) return false;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  try {
    if (name == "quality") {
      on_quality(event);
    } else if (name == "clipboard_get") {
      on_clipboard_get();
    } else {
      return false;
    }
  } catch (const std::exception& e) {
    // A request costs only itself, never the session's other events.
    live::log_channel(live::HOST_CHANNEL)->debug("a viewer's {} request failed: {}", name, e.what());
  }
  return true;
}

void ViewerRequests::on_quality(const live::Json& event) {
  auto level = event.find("level");
  const std::string name = level != event.end() && level->is_string() ? level->get<std::string>() : "";
  bool known = false;
  for (const Level& l : QUALITY_LEVELS) known = known || name == l.name;
  if (!known) {
    live::log_channel(live::HOST_CHANNEL)->debug("a viewer asked for an unknown quality level, ignored");
    return;
  }
  if (hooks_.set_quality) hooks_.set_quality(quality_profile(name), name);
}

void ViewerRequests::on_clipboard_get() {
  if (!hooks_.granted || !hooks_.granted()) {
    if (hooks_.send_control) hooks_.send_control(live::Json{{"clipboard", {{"error", CLIPBOARD_NOT_GRANTED}}}});
    return;
  }
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Requests that come while a read runs are answered by one more read.
  clipboard_wanted_ = 1;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { clipboard_thread(); });
  } else {
    wake_.notify_all();
  }
}

void ViewerRequests::clipboard_thread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || clipboard_wanted_ > 0; });
    if (stopping_) return;
    clipboard_wanted_ = 0;
    if (!clipboard_) {
      lock.unlock();
      std::shared_ptr<live::platform::ClipboardReader> opened;
      try {
        opened = hooks_.open_clipboard();
      } catch (const std::exception& e) {
        live::log_channel(live::HOST_CHANNEL)->warn("the clipboard cannot be read here: {}", e.what());
      }
      lock.lock();
      clipboard_ = opened;
      if (stopping_) return;
    }
    auto reader = clipboard_;
    lock.unlock();
    live::platform::ClipboardText read;
    if (reader) {
      read = reader->read_text();
    } else {
      read.reason = "无法连接桌面的剪贴板";
      read.detail = "no clipboard reader";
    }
    if (read.outcome == live::platform::ClipboardText::Outcome::failed) {
      live::log_channel(live::HOST_CHANNEL)->info("a viewer's clipboard request: {}", read.detail);
    }
    live::Json reply = clipboard_reply(read);
    lock.lock();
    if (stopping_) return;
    // Not under our lock: the hook posts to the session and returns.
    lock.unlock();
    if (hooks_.send_control) hooks_.send_control(reply);
    lock.lock();
  }
}

void ViewerRequests::stop() {
  std::shared_ptr<live::platform::ClipboardReader> reader;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    reader = clipboard_;
  }
  wake_.notify_all();
  if (reader) reader->cancel();
}

}  // namespace receiver
