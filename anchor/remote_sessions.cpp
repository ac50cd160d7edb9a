// Remote sessions through the relay: the duplicate rule, the window limit and
// its queue, /rd/start and /rd/stop, the active records and the close modes.
#include <QLabel>
#include <QString>

#include "anchor/anchor_features.h"
#include "anchor/elided_text.h"
#include "anchor/relay_client.h"
#include "launcher/config_values.h"
#include "launcher/stack_trace.h"
#include "launcher/utf8.h"

namespace live::anchor {
namespace {

std::string format1(std::string pattern, const std::string& value) {
  auto at = pattern.find("%s");
  if (at != std::string::npos) pattern.replace(at, 2, value);
  return pattern;
}

// White space at both ends, including the ideographic space users paste from
// Chinese input methods and the no-break space.
std::string trim(std::string text) {
  auto is_blank_at = [&](std::size_t i, bool from_end) -> std::size_t {
    static const std::string_view wide[] = {"\u3000", "\u00a0"};
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    for (auto w : wide) {
      if (!from_end && text.compare(i, w.size(), w) == 0) return w.size();
      if (from_end && i + 1 >= w.size() && text.compare(i + 1 - w.size(), w.size(), w) == 0) return w.size();
    }
    return 0;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    auto n = is_blank_at(start, false);
    if (!n) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    auto n = is_blank_at(end - 1, true);
    if (!n) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::string percent_encode(std::string_view value) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string mask_view_token(const std::string& url) {
  auto at = url.find("&view=");
  if (at == std::string::npos) return url;
  at += 6;
  auto end = url.find('&', at);
  if (end == std::string::npos) end = url.size();
  if (end == at) return url;  // empty token: nothing to hide
  return url.substr(0, at) + "***" + url.substr(end);
}

CloudConfig read_cloud_config(const ConfigTree& cfg, const std::string& default_server) {
  Json section = or_else(cfg.get({"cloud"}), Json::object());
  if (!section.is_object()) throw std::runtime_error("cloud settings are not an object");
  std::string server = text_form(or_else(member(section, "server"), default_server));
  while (!server.empty() && server.back() == '/') server.pop_back();
  return {server, trim(text_form(or_else(member(section, "topic"), "room-001"))),
          trim(text_form(or_else(member(section, "token"), "")))};
}

CloudConfig AnchorFeatures::_cloud_cfg() const { return read_cloud_config(app.cfg, env_.relay_base); }

Json AnchorFeatures::_post(const std::string& path, const Json& payload, double timeout) const {
  const std::string server = _cloud_cfg().server;
  return relay_post(server + path, relay_body_text(payload), timeout, &_closing);
}

std::string AnchorFeatures::viewer_address(const std::string& sid, const std::string& view,
                                           const std::string& machine, const std::string& quality) const {
  std::string host = env_.viewer_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/rd.html?sid=" + percent_encode(sid) + "&view=" + percent_encode(view) +
         "&name=" + percent_encode(machine) + "&quality=" + percent_encode(quality) + "&auto=1";
}

std::optional<std::int64_t> AnchorFeatures::window_limit() const {
  auto stored = app.cfg.get({"remote_max_windows"});
  if (!stored || is_empty(*stored)) {
    const bool number_zero = stored && stored->is_number() && stored->get<double>() == 0.0;
    return number_zero ? 0 : 1;
  }
  return to_whole_number(*stored);
}

ActiveRemote* AnchorFeatures::find_active_locked(const std::string& machine) {
  for (auto& [name, record] : _active_remote) {
    if (name == machine) return &record;
  }
  return nullptr;
}

void AnchorFeatures::auto_open_remote(const std::string& machine, bool force) {
  if (!enabled || machine.empty()) return;
  {
    std::lock_guard lock(_lock);
    const double now = env_.clock();
    auto last_it = _last_remote.find(machine);
    const double last = last_it == _last_remote.end() ? 0.0 : last_it->second;
    const std::string policy = text_form(or_else(app.cfg.get({"remote_duplicate_policy"}), "once_60s"));
    const bool active = find_active_locked(machine) != nullptr;
    if (!force && policy == "once_60s" && now - last < 60 && active) {
      _set_status(format1("%s 已在远程连接中，请查看已打开的远程页面", machine));
      return;
    }
    auto limit = window_limit();
    if (!limit) return;  // a limit that does not convert ends every attempt, silently
    if (!force && *limit > 0 && static_cast<std::int64_t>(_active_remote.size()) >= *limit && !active) {
      if (std::find(_remote_queue.begin(), _remote_queue.end(), machine) == _remote_queue.end()) {
        _remote_queue.push_back(machine);
      }
      _set_status(format1("%s 已在远程连接队列中", machine));
      return;
    }
    _last_remote[machine] = now;
  }

  const CloudConfig cloud = _cloud_cfg();
  if (cloud.topic.empty() || cloud.token.empty()) {
    _set_status("未配置房间或房间令牌");
    return;
  }
  _set_status(format1("正在连接 %s...", machine));

  StartGrant grant;
  try {
    Json payload = Json::object();
    payload["topic"] = cloud.topic;
    payload["machine"] = machine;
    payload["token"] = cloud.token;
    payload["kind"] = "detector";
    grant = check_start_reply(_post("/rd/start", payload, env_.timeouts.start));
  } catch (const std::exception& e) {
    const std::string description = e.what();
    logger()->error("创建主播远程会话失败: {}\n{}", description, format_failure_trace(std::current_exception()));
    const std::string text = format1("远程连接失败：%s", description);
    _set_status(text);
    if (force) _show_manual_error(text);
    return;
  }

  const std::string& sid = grant.sid;
  const std::string& view = grant.view;
  {
    std::lock_guard lock(_lock);
    ActiveRemote record{sid, view, env_.clock()};
    if (auto* existing = find_active_locked(machine)) *existing = record;
    else _active_remote.emplace_back(machine, record);
  }
  const std::string quality = text_form(or_else(app.cfg.get({"remote_quality"}), "balance"));
  // A page that opens after the application has gone would be an orphan.
  if (_closing) return;
  if (_launch_remote(viewer_address(sid, view, machine, quality))) {
    _set_status(format1("已连接 %s，远程页面已打开", machine));
  } else {
    // The session is granted and waits for a viewer: the user can still open
    // the page from the main window, where its address is kept.
    _set_status(format1(PAGE_NOT_OPENED_TEXT, machine));
  }

  if (text_form(or_else(app.cfg.get({"remote_auto_close"}), "never")) == "after_5m") {
    env_.tasks->run_after(env_.timeouts.close_after, [this, machine] { stop_remote(machine); });
  }
}

std::optional<std::string> AnchorFeatures::remote_address(const std::string& machine) {
  std::optional<ActiveRemote> record;
  {
    std::lock_guard lock(_lock);
    if (auto* found = find_active_locked(machine)) record = *found;
  }
  if (!record) return std::nullopt;
  const std::string quality = text_form(or_else(app.cfg.get({"remote_quality"}), "balance"));
  return viewer_address(record->sid, record->view, machine, quality);
}

void AnchorFeatures::reopen_remote_page(const std::string& machine) {
  auto address = remote_address(machine);
  if (!address) return;
  env_.tasks->run_now([this, machine, url = *address] {
    if (_closing) return;
    _set_status(format1(_launch_remote(url) ? "已连接 %s，远程页面已打开" : PAGE_NOT_OPENED_TEXT, machine));
  });
}

void AnchorFeatures::stop_remote(const std::string& machine) {
  std::optional<ActiveRemote> record;
  {
    std::lock_guard lock(_lock);
    for (auto it = _active_remote.begin(); it != _active_remote.end(); ++it) {
      if (it->first == machine) {
        record = it->second;
        _active_remote.erase(it);
        break;
      }
    }
  }
  if (!record) return;
  const CloudConfig cloud = _cloud_cfg();
  try {
    Json payload = Json::object();
    payload["sid"] = record->sid;
    payload["topic"] = cloud.topic;
    payload["token"] = cloud.token;
    _post("/rd/stop", payload, env_.timeouts.stop);
  } catch (const std::exception&) {
    // The record is gone either way; ending the session is the relay's affair.
  }
  _set_status(format1("%s 远程会话已结束", machine));
}

void AnchorFeatures::mark_handled(const std::optional<std::string>& machine) {
  if (text_form(or_else(app.cfg.get({"remote_auto_close"}), "never")) != "after_done") return;
  std::vector<std::string> targets;
  {
    std::lock_guard lock(_lock);
    if (machine && !machine->empty() && find_active_locked(*machine)) {
      targets.push_back(*machine);
    } else {
      for (const auto& [name, record] : _active_remote) targets.push_back(name);
    }
  }
  for (const auto& target : targets) stop_remote(target);
}

void AnchorFeatures::_set_status(const std::string& text) {
  try {
    std::weak_ptr<int> alive = _alive_weak;
    app._ui_call([this, alive, text] {
      if (alive.expired()) return;
      // The texts name the machine: one line, its direction isolated.
      if (bubble_status) set_elided_line(bubble_status, QString::fromStdString(display_line(text)), BUBBLE_LINE_WIDTH);
    });
  } catch (...) {
    // A status text that cannot be handed over is lost; the attempt goes on.
  }
}

}  // namespace live::anchor
