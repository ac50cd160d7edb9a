#pragma once
// The viewer's data channels on the answering side: which channels it
// opened, their messages, whole and in stream order, and the messages we
// send the viewer on them.
//
// Messages are not taken from webrtcbin's channel signals: those hand a text
// message over as a C string (cut at its first NUL byte) and cannot tell a
// piece of a larger message from a message. They come from sctpdec's pads
// instead, whole bytes with their payload protocol identifier. A channel is
// opened by its DCEP open message, which comes first on its stream, so its
// messages never wait for webrtcbin's own announcement (which comes from a
// task thread that can lag the stream by hundreds of milliseconds).
//
// Thread: the session loop, except `watch`'s signal handlers, which run on
// GStreamer's threads and only post to the loop or keep a channel object,
// and close_before_stop.
#include <gst/gst.h>

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/input_messages.h"

namespace live::webrtc {

class RTCDataChannel;

class DataChannels : public std::enable_shared_from_this<DataChannels> {
 public:
  using Announce = std::function<void(const std::shared_ptr<RTCDataChannel>&)>;
  // `announce` runs on the loop for each channel the viewer opens, before
  // its first message.
  DataChannels(asio::any_io_executor loop, Announce announce);
  DataChannels(const DataChannels&) = delete;
  DataChannels& operator=(const DataChannels&) = delete;

  // Before the pipeline plays: finds the SCTP elements webrtcbin makes
  // when it applies a description with a data-channel section.
  void watch(GstElement* pipeline, GstElement* webrtcbin);
  // Before the pipeline stops: closes every channel webrtcbin made and
  // waits, at most `bound`, until webrtcbin's own thread has carried the
  // closes out. webrtcbin runs a channel's close on that thread, and it
  // resets the channel's SCTP stream there; a close that runs while the SCTP
  // elements are being torn down (stopping the pipeline closes every channel
  // still open) touches an association already gone, which crashes or
  // corrupts the heap. Closed first, a channel has nothing left to reset.
  // Any thread; false when webrtcbin did not get through in time.
  bool close_before_stop(GstElement* webrtcbin, std::chrono::milliseconds bound);
  // After the pipeline stopped: nothing more is announced or delivered.
  void close();

  // One buffer of a stream as sctpdec hands it up. Only what can become a
  // message, or announces a channel, carries its bytes; its size is all the
  // rest needs.
  struct Buffer {
    std::uint32_t ppid = 0;
    std::size_t size = 0;
    bool holds_nul = false;
    std::string bytes;
  };
  // Session loop: a buffer of `stream`, in stream order.
  void take(int stream, Buffer buffer);
  // Session loop: the viewer opened a channel on `stream`: announced once,
  // whichever of its DCEP open message and webrtcbin's signal comes first.
  // An open message on a stream that had a channel is a new channel on a
  // reused stream; the signal only ever follows its own open message.
  void open(int stream, const std::string& label, bool open_message);
  // Any thread (webrtcbin's, as it announces the channel): keeps its channel
  // object for the connection's life.
  void keep(std::shared_ptr<GObject> channel);
  // Session loop, after webrtcbin announced `channel` (kept already) for
  // `stream`: messages for the viewer go out through it from now on, those
  // sent before first.
  void attach(int stream, std::shared_ptr<GObject> channel);
  // Session loop: one text message to the viewer on `stream`'s channel.
  // Until webrtcbin has announced its own object for the channel (it may
  // come after the channel's first messages, see above) messages wait, in
  // order, at most MAX_UNSENT of them. False once closed, or when
  // webrtcbin refuses the message.
  bool send(int stream, const std::string& text);
  // Session loop: bytes of `stream` not handed to the network yet.
  std::uint64_t buffered(int stream);

  static constexpr std::size_t MAX_UNSENT = 256;

  // Runs `fn` on the loop while these channels live; any thread.
  void post(std::function<void(DataChannels&)> fn);

 private:
  void register_channel(int stream, const std::shared_ptr<RTCDataChannel>& channel);

  asio::any_io_executor loop_;
  Announce announce_;
  bool closed_ = false;  // written under gst_channels_mutex_
  std::vector<std::shared_ptr<RTCDataChannel>> channels_;
  std::mutex gst_channels_mutex_;  // keep() runs on webrtcbin's thread
  std::vector<std::shared_ptr<GObject>> gst_channels_;
  // Per SCTP stream: the viewer's channel on it, and how its buffers become
  // whole messages. Buffers that come before the channel is announced wait.
  std::map<int, std::weak_ptr<RTCDataChannel>> channel_by_stream_;
  std::map<int, WholeMessages> reassembly_;
  std::map<int, std::vector<Buffer>> held_;
  // Per SCTP stream: webrtcbin's object of the channel on it, once
  // announced, and what was sent before that.
  std::map<int, std::shared_ptr<GObject>> sendable_;
  std::map<int, std::vector<std::string>> unsent_;
};

// Waits, at most `bound`, until webrtcbin's own thread has run every task
// queued on it so far (a get-stats request queued behind them is answered).
// False on time-out. Any thread but webrtcbin's own.
bool drain_webrtcbin_tasks(GstElement* webrtcbin, std::chrono::milliseconds bound);

// The label of a DCEP DATA_CHANNEL_OPEN message (RFC 8832), or nothing if
// the bytes are not one.
std::optional<std::string> dcep_open_label(const std::string& bytes);

}  // namespace live::webrtc
