#include "tools/relay/request_record.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace live::relay {

RequestRecord::RequestRecord(const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "ab");
  if (!file_) throw std::runtime_error("cannot open record file " + path + ": " + std::strerror(errno));
}

RequestRecord::~RequestRecord() {
  if (file_) std::fclose(file_);
}

void RequestRecord::append(const std::string& path, const std::string& body) {
  if (!file_) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["path"] = path;
  line["body"] = body;
  // A body that is not UTF-8 cannot be a JSON text; keep the line readable
  // (the request itself is refused as malformed anyway).
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    spdlog::warn("record file write failed for {}", path);
  }
}

}  // namespace live::relay
