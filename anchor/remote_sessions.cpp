// Remote sessions through the relay: the duplicate rule, the window limit and
// its queue, /rd/start and /rd/stop, the active records and the close modes,
// and what the business module may ask about them.
#include <QLabel>
#include <QString>
#include <algorithm>

#include "anchor/anchor_features.h"
#include "anchor/bubble_texts.h"
#include "anchor/elided_text.h"
#include "anchor/relay_client.h"
#include "anchor/relay_settings.h"
#include "anchor/viewer_address.h"
#include "launcher/config_values.h"
#include "launcher/logging.h"
#include "launcher/stack_trace.h"
#include "launcher/utf8.h"

namespace live::anchor {
namespace {

std::string format1(std::string pattern, const std::string& value) {
  auto at = pattern.find("%s");
  if (at != std::string::npos) pattern.replace(at, 2, value);
  return pattern;
}

}  // namespace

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
    {
      // A machine whose earlier session still lives keeps its row as it is.
      std::lock_guard lock(_lock);
      if (!find_active_locked(machine)) {
        _ended_remote[machine] =
            dynamic_cast<const RelayRefusal*>(&e) ? RemoteEnd::refused : RemoteEnd::failed;
      }
    }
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
    _ended_remote.erase(machine);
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
    env_.tasks->run_after(env_.timeouts.close_after,
                          [this, machine] { stop_remote(machine, RemoteEnd::timed_out); });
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

void AnchorFeatures::stop_remote(const std::string& machine, RemoteEnd why) {
  std::optional<ActiveRemote> record;
  {
    std::lock_guard lock(_lock);
    for (auto it = _active_remote.begin(); it != _active_remote.end(); ++it) {
      if (it->first == machine) {
        record = it->second;
        _active_remote.erase(it);
        // Noted with the removal, so that whoever sees the record gone
        // also sees why.
        _ended_remote[machine] = why;
        break;
      }
    }
  }
  if (!record) return;
  // The window is free from here on, whatever happens below (a `cloud` that
  // is no longer an object throws): its owner hears of it once the relay
  // was asked, so the status line reads in the order things happened.
  struct EndedNotice {
    AnchorFeatures& features;
    const std::string& machine;
    ~EndedNotice() { features._tell_remote_ended(machine); }
  } notice{*this, machine};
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

std::optional<std::string> AnchorFeatures::take_queued_machine() {
  std::lock_guard lock(_lock);
  if (_remote_queue.empty()) return std::nullopt;
  std::string machine = std::move(_remote_queue.front());
  _remote_queue.erase(_remote_queue.begin());
  return machine;
}

std::size_t AnchorFeatures::active_remote_count() {
  std::lock_guard lock(_lock);
  return _active_remote.size();
}

RemoteState AnchorFeatures::remote_state(const std::string& machine) {
  std::lock_guard lock(_lock);
  if (find_active_locked(machine)) return RemoteState::active;
  if (std::find(_remote_queue.begin(), _remote_queue.end(), machine) != _remote_queue.end()) {
    return RemoteState::queued;
  }
  return RemoteState::none;
}

std::optional<RemoteEnd> AnchorFeatures::remote_end(const std::string& machine) {
  std::lock_guard lock(_lock);
  if (find_active_locked(machine)) return std::nullopt;
  auto it = _ended_remote.find(machine);
  if (it == _ended_remote.end()) return std::nullopt;
  return it->second;
}

void AnchorFeatures::on_remote_ended(std::function<void(const std::string& machine)> notice) {
  std::lock_guard lock(_lock);
  _remote_ended = std::move(notice);
}

void AnchorFeatures::_tell_remote_ended(const std::string& machine) {
  // When the extension goes away its owner is going too: starting a queued
  // machine then would only open a page after the application.
  if (_closing) return;
  std::function<void(const std::string&)> notice;
  {
    std::lock_guard lock(_lock);
    notice = _remote_ended;
  }
  // Called outside the lock: the owner may ask the queries above, or post to
  // a thread that does, without waiting on a lock this thread holds.
  if (!notice) return;
  try {
    notice(machine);
  } catch (...) {
    log_caught_failure(ANCHOR_CHANNEL, "telling that a remote session ended");
  }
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
  for (const auto& target : targets) stop_remote(target, RemoteEnd::handled);
}

void AnchorFeatures::_set_status(const std::string& text) {
  try {
    std::weak_ptr<int> alive = _alive_weak;
    app._ui_call([this, alive, text] {
      if (alive.expired()) return;
      // Only the open bubble's line: a text for no bubble goes nowhere.
      if (!bubble_status) return;
      bubble_status_text_ = text;
      _render_status();
    });
  } catch (...) {
    // A status text that cannot be handed over is lost; the attempt goes on.
  }
}

}  // namespace live::anchor
