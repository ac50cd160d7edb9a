#pragma once
// What a viewer page asks of the detector besides keyboard and mouse, as
// events in its input messages (tools/relay/PROTOCOL.md, "The viewer
// page"):
//
//   {"type":"quality","level":"smooth"|"balance"|"clear"}: the running
//     session's frame rate and bit-rate ceiling change in place. Viewing,
//     not control: any session may.
//   {"type":"clipboard_get"}: this desktop's clipboard text goes back on the
//     control channel as {"clipboard":{...}}. The clipboard may hold
//     secrets, so only a session whose input is granted gets it.
//
// Thread: handle() on the session thread that reads the data channel; the
// clipboard is read on a thread of this object's own (the owner of the
// clipboard may take up to a second to answer, and the session loop must
// not stall for it); stop() from whichever thread ends the session.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/config_tree.h"
#include "platform/clipboard.h"
#include "receiver/detector_service.h"

namespace receiver {

// The texts the viewer page shows for a clipboard request.
inline constexpr const char* CLIPBOARD_NOT_GRANTED = "没有控制权限，不能读取远程剪贴板";
inline constexpr const char* CLIPBOARD_NO_TEXT = "远程剪贴板里没有文本";
inline constexpr const char* CLIPBOARD_FAILED_PREFIX = "无法读取远程剪贴板：";

// The control-channel reply for one clipboard read.
live::Json clipboard_reply(const live::platform::ClipboardText& read);

class ViewerRequests {
 public:
  struct Hooks {
    // The session's quality changes in place (WebRTCSession::set_quality).
    std::function<void(const QualityProfile& profile, const std::string& level)> set_quality;
    // One message to the viewer's control channel (WebRTCSession::send_control).
    std::function<void(const live::Json& message)> send_control;
    // Whether this session's input is granted now.
    std::function<bool()> granted;
    // Opens the clipboard when first asked (default: this desktop's).
    std::function<std::shared_ptr<live::platform::ClipboardReader>()> open_clipboard;
  };
  explicit ViewerRequests(Hooks hooks);
  // stop(), and the clipboard thread is joined.
  ~ViewerRequests();
  ViewerRequests(const ViewerRequests&) = delete;
  ViewerRequests& operator=(const ViewerRequests&) = delete;

  // True when `event` was one of these requests (it is then handled, or
  // dropped with a debug record); false for anything else, which is input.
  // Never throws.
  bool handle(const live::Json& event);
  // The session ends: a clipboard read that waits returns at once, and no
  // reply goes out any more. Any thread, repeatable.
  void stop();

 private:
  void on_quality(const live::Json& event);
  void on_clipboard_get();
  void clipboard_thread();

  Hooks hooks_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  int clipboard_wanted_ = 0;  // requests not answered yet (coalesced into one read)
  bool stopping_ = false;
  std::shared_ptr<live::platform::ClipboardReader> clipboard_;
  std::thread thread_;
};

}  // namespace receiver
