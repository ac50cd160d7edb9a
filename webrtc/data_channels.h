#pragma once
// The viewer's data channels on the answering side: which channels it
// opened, and their messages, whole and in stream order.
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
// GStreamer's threads and only post to the loop.
#include <gst/gst.h>

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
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
  // Session loop: keeps webrtcbin's channel object for the connection's life.
  void keep(std::shared_ptr<GObject> channel);

  // Runs `fn` on the loop while these channels live; any thread.
  void post(std::function<void(DataChannels&)> fn);

 private:
  void register_channel(int stream, const std::shared_ptr<RTCDataChannel>& channel);

  asio::any_io_executor loop_;
  Announce announce_;
  bool closed_ = false;
  std::vector<std::shared_ptr<RTCDataChannel>> channels_;
  std::vector<std::shared_ptr<GObject>> gst_channels_;
  // Per SCTP stream: the viewer's channel on it, and how its buffers become
  // whole messages. Buffers that come before the channel is announced wait.
  std::map<int, std::weak_ptr<RTCDataChannel>> channel_by_stream_;
  std::map<int, WholeMessages> reassembly_;
  std::map<int, std::vector<Buffer>> held_;
};

// The label of a DCEP DATA_CHANNEL_OPEN message (RFC 8832), or nothing if
// the bytes are not one.
std::optional<std::string> dcep_open_label(const std::string& bytes);

}  // namespace live::webrtc
