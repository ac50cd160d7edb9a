#pragma once
// A GStreamer promise (webrtcbin's asynchronous actions) awaited on the
// session loop: the reply is copied and posted there by whatever thread
// answers it, never waited for inside a webrtcbin callback (that deadlocks).
//
// Every wait ends: with the reply; when webrtcbin drops the promise without
// one (it does so for a request that comes while it stops); or when the
// connection closes under it (PromiseWaiters::close_all), which the session
// does when it is closed mid-negotiation.
//
// Thread: the session loop; the change and destroy functions run on
// whichever thread answers or frees the promise, and only post to the loop.
#include <gst/gst.h>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "webrtc/connection_state.h"

namespace live::webrtc {

// A GstPromise whose reply is posted to the session loop and awaited there.
struct PromiseWaiter {
  explicit PromiseWaiter(asio::any_io_executor loop) : loop(loop), timer(loop, std::chrono::steady_clock::time_point::max()) {}
  asio::any_io_executor loop;
  asio::steady_timer timer;
  GstStructure* reply = nullptr;  // owned copy, set on the loop
  bool done = false;
  bool abandoned = false;    // freed without a reply
  bool interrupted = false;  // the connection closed while it waited

  static void changed(GstPromise* promise, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<PromiseWaiter>*>(data);
    auto self = weak->lock();
    if (!self) return;
    // Called after the promise left "pending" and outside its lock, so the
    // wait only reads the outcome: webrtcbin interrupts (or expires) what it
    // will not answer, which is no reply at all.
    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
    GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
    asio::post(self->loop, [self, copy, replied] {
      if (self->done) {
        if (copy) gst_structure_free(copy);
        return;
      }
      self->reply = copy;
      self->done = true;
      self->abandoned = !replied;
      self->timer.cancel();
    });
  }
  // Runs when the last reference goes, after `changed` when there was a
  // reply (so its post comes first), alone when there was none.
  static void destroy(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<PromiseWaiter>*>(data);
    if (auto self = weak->lock()) {
      asio::post(self->loop, [self] {
        if (self->done) return;
        self->done = true;
        self->abandoned = true;
        self->timer.cancel();
      });
    }
    delete weak;
  }
  // On the loop: ends the wait at once.
  void interrupt() {
    if (done) return;
    done = true;
    interrupted = true;
    timer.cancel();
  }

  ~PromiseWaiter() {
    if (reply) gst_structure_free(reply);
  }
};

// The promises a connection waits for, so that closing it ends every wait.
// Thread: the session loop.
class PromiseWaiters {
 public:
  bool closed() const { return closed_; }
  void add(const std::shared_ptr<PromiseWaiter>& waiter) {
    std::erase_if(waiting_, [](const std::weak_ptr<PromiseWaiter>& w) { return w.expired(); });
    waiting_.push_back(waiter);
  }
  void close_all() {
    closed_ = true;
    for (auto& weak : waiting_) {
      if (auto waiter = weak.lock()) waiter->interrupt();
    }
    waiting_.clear();
  }

 private:
  bool closed_ = false;
  std::vector<std::weak_ptr<PromiseWaiter>> waiting_;
};

asio::awaitable<std::shared_ptr<PromiseWaiter>> await_promise(PromiseWaiters& waiters, GstElement* webrtcbin,
                                                              const char* signal, auto... args) {
  if (waiters.closed() || !webrtcbin) throw ConnectionClosed(std::string("the connection closed before ") + signal);
  auto waiter = std::make_shared<PromiseWaiter>(co_await asio::this_coro::executor);
  waiters.add(waiter);
  GstPromise* promise = gst_promise_new_with_change_func(PromiseWaiter::changed, new std::weak_ptr<PromiseWaiter>(waiter),
                                                         PromiseWaiter::destroy);
  g_signal_emit_by_name(webrtcbin, signal, args..., promise);
  gst_promise_unref(promise);
  while (!waiter->done) {
    asio::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (waiter->interrupted) throw ConnectionClosed(std::string("the connection closed during ") + signal);
  if (waiter->abandoned) throw std::runtime_error(std::string("webrtcbin gave no reply to ") + signal);
  if (waiter->reply) {
    GError* error = nullptr;
    if (gst_structure_get(waiter->reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(message);
    }
  }
  co_return waiter;
}

}  // namespace live::webrtc
