#pragma once
// Per-thread storage for the frames of the last throw (see throw_trace.cpp).
namespace live::detail {

struct ThrowTraceStore {
  static constexpr int MAX_FRAMES = 64;
  void* frames[MAX_FRAMES];
  int count = 0;
};

ThrowTraceStore& throw_trace_store();

}  // namespace live::detail
