#include "tools/relay/relay_rooms_command.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>

#include "tools/relay/relay_store.h"

namespace live::relay {
namespace {

constexpr const char* USAGE = "usage: live-relay rooms add|list|rotate|remove [--store PATH] [ROOM]\n";

// A topic as clients send it: printable, no spaces, not too long to log.
bool plain_topic(const std::string& topic) {
  if (topic.empty() || topic.size() > 128) return false;
  for (unsigned char c : topic) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string utc_time(std::int64_t unix_ms) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

int run_rooms_command(const std::vector<std::string>& args) {
  std::string action, topic, store_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--store") {
      if (i + 1 >= args.size()) {
        std::fputs(USAGE, stderr);
        return 2;
      }
      store_path = args[++i];
    } else if (word.starts_with("--store=")) {
      store_path = word.substr(8);
    } else if (word == "--help" || word == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (word.starts_with("-")) {
      std::fprintf(stderr, "live-relay rooms: unknown option %s\n%s", word.c_str(), USAGE);
      return 2;
    } else if (action.empty()) {
      action = word;
    } else if (topic.empty()) {
      topic = word;
    } else {
      std::fprintf(stderr, "live-relay rooms: one room at a time\n%s", USAGE);
      return 2;
    }
  }
  const bool needs_topic = action == "add" || action == "rotate" || action == "remove";
  if (!needs_topic && action != "list") {
    std::fputs(USAGE, stderr);
    return 2;
  }
  if (needs_topic != !topic.empty()) {
    std::fprintf(stderr, "live-relay rooms %s: %s\n%s", action.c_str(),
                 needs_topic ? "needs the room's name" : "takes no room", USAGE);
    return 2;
  }
  if (needs_topic && !plain_topic(topic)) {
    std::fprintf(stderr, "live-relay rooms: a room's name is 1 to 128 bytes without spaces or control characters\n");
    return 2;
  }
  if (store_path.empty()) store_path = default_store_path();
  if (store_path == ":memory:") {
    std::fprintf(stderr, "live-relay rooms: a store in memory is gone when this command ends; name a file\n");
    return 2;
  }

  try {
    auto store = open_sqlite_store(store_path);
    const std::int64_t now = unix_ms_now();
    if (action == "list") {
      for (const StoredRoom& room : store->rooms()) {
        std::printf("%s\tcreated %s\ttoken since %s\n", room.topic.c_str(), utc_time(room.created_ms).c_str(),
                    utc_time(room.token_changed_ms).c_str());
      }
      return 0;
    }
    if (action == "remove") {
      if (!store->remove_room(topic)) {
        std::fprintf(stderr, "live-relay rooms: no room %s in %s\n", topic.c_str(), store_path.c_str());
        return 1;
      }
      std::fprintf(stderr, "room %s removed; its sessions end and its token is refused\n", topic.c_str());
      return 0;
    }
    // add and rotate: the token goes to stdout alone, once, and nowhere else.
    const std::string token = new_room_token();
    const bool done = action == "add" ? store->add_room(StoredRoom{topic, token_hash(token), now, now})
                                      : store->set_room_token(topic, token_hash(token), now);
    if (!done) {
      std::fprintf(stderr, "live-relay rooms: %s %s in %s\n", action == "add" ? "there is a room" : "no room",
                   topic.c_str(), store_path.c_str());
      return 1;
    }
    std::fprintf(stderr, "room %s: its %stoken follows; it is shown only now\n", topic.c_str(),
                 action == "add" ? "" : "new ");
    std::printf("%s\n", token.c_str());
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live-relay rooms: %s\n", e.what());
    return 1;
  }
}

}  // namespace live::relay
