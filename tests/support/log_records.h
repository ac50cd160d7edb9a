#pragma once
// A log channel's records while a test looks: attached on construction, with
// the channel lowered to debug (unless told to keep its level), and detached
// (level restored) on destruction. Records come from any thread; read them
// from any thread.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "launcher/logging.h"

namespace test_support {

class LogRecords {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string text;
  };

  enum class Level { debug, as_configured };

  explicit LogRecords(const char* channel, Level level = Level::debug)
      : logger_(live::log_channel(channel)), level_(logger_->level()), sink_(std::make_shared<Sink>()) {
    if (level == Level::debug) logger_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
  }
  ~LogRecords() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  LogRecords(const LogRecords&) = delete;
  LogRecords& operator=(const LogRecords&) = delete;

  // Every record so far, in order, with its level.
  std::vector<Record> records() const { return sink_->records(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(std::move(r.text));
    return out;
  }
  // How many records hold `part`.
  int count(std::string_view part) const {
    const auto all = texts();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
  }
  // The first record that starts with `prefix`, "" when none does.
  std::string find(std::string_view prefix) const {
    for (const auto& t : texts()) {
      if (t.rfind(prefix, 0) == 0) return t;
    }
    return "";
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Record> records() {
      std::lock_guard lock(mutex_);
      return records_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<Record> records_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
