#pragma once
// The --record file: one JSON line per session request, holding the body
// exactly as the client sent it, so tests can compare bytes.
// Thread: append() is safe from any thread; lines never interleave.
#include <cstdio>
#include <mutex>
#include <string>

namespace live::relay {

class RequestRecord {
 public:
  // An empty path records nothing. Throws std::runtime_error when the file
  // cannot be opened for appending.
  explicit RequestRecord(const std::string& path);
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // {"path": path, "body": body} and a newline, flushed at once so a reader
  // sees it before the reply arrives.
  void append(const std::string& path, const std::string& body);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace live::relay
