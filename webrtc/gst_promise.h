#pragma once
// A GStreamer promise (webrtcbin's asynchronous actions) awaited on the
// session loop: the reply is copied and posted there by whatever thread
// answers it, never waited for inside a webrtcbin callback (that deadlocks).
//
// Thread: the session loop; the change function runs on webrtcbin's thread.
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

namespace live::webrtc {

// A GstPromise whose reply is posted to the session loop and awaited there.
struct PromiseWaiter {
  explicit PromiseWaiter(asio::any_io_executor loop) : loop(loop), timer(loop, std::chrono::steady_clock::time_point::max()) {}
  asio::any_io_executor loop;
  asio::steady_timer timer;
  GstStructure* reply = nullptr;  // owned copy, set on the loop
  bool done = false;

  static void changed(GstPromise* promise, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<PromiseWaiter>*>(data);
    auto self = weak->lock();
    if (!self) return;
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
    asio::post(self->loop, [self, copy] {
      self->reply = copy;
      self->done = true;
      self->timer.cancel();
    });
  }
  static void destroy(gpointer data) { delete static_cast<std::weak_ptr<PromiseWaiter>*>(data); }

  ~PromiseWaiter() {
    if (reply) gst_structure_free(reply);
  }
};

asio::awaitable<std::shared_ptr<PromiseWaiter>> await_promise(GstElement* webrtcbin, const char* signal, auto... args) {
  auto waiter = std::make_shared<PromiseWaiter>(co_await asio::this_coro::executor);
  GstPromise* promise = gst_promise_new_with_change_func(PromiseWaiter::changed, new std::weak_ptr<PromiseWaiter>(waiter),
                                                         PromiseWaiter::destroy);
  g_signal_emit_by_name(webrtcbin, signal, args..., promise);
  gst_promise_unref(promise);
  while (!waiter->done) {
    asio::error_code ignored;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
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
