#pragma once
// The configuration tree `cfg`, owned by the host.
//
// Thread: any. Worker threads read while the UI thread writes, so every single
// read or write of a key -- nested ones such as
// alert_type_settings -> face_verify -> sound included -- happens under one
// mutex and is indivisible with respect to the others. Reads hand out copies;
// nobody outside keeps a reference into the tree.
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace live {

// Insertion-ordered, and keeps the number 1 apart from 1.0.
using Json = nlohmann::ordered_json;

// A key path from the root: {"alert_type_settings", "face_verify", "sound"}.
using ConfigPath = std::initializer_list<std::string_view>;

// Raised when a write would have to go through a value that is not an object,
// i.e. it would silently destroy what the user stored there.
struct ConfigShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ConfigTree {
 public:
  ConfigTree() : tree_(Json::object()) {}
  explicit ConfigTree(Json tree) : tree_(std::move(tree)) {}
  ConfigTree(const ConfigTree&) = delete;
  ConfigTree& operator=(const ConfigTree&) = delete;

  // The value at `path`, or nothing when a key on the way is missing or an
  // intermediate value is not an object.
  std::optional<Json> get(ConfigPath path) const;
  bool contains(ConfigPath path) const;

  // Stores `value` at `path`, creating missing intermediate objects (a null
  // root becomes an object). Throws ConfigShapeError when an intermediate
  // value exists and is not an object (or null).
  void set(ConfigPath path, Json value);

  // Removes the key; true when it was there.
  bool erase(ConfigPath path);

  // A copy of the whole tree, taken in one step (what gets persisted).
  Json snapshot() const;
  void replace(Json tree);

  // Runs `edit` on the tree under the lock: for a compound change that must
  // look like one step to readers (the defaults step at construction). `edit`
  // must not call back into this tree or post and wait on other threads.
  template <class F>
  decltype(auto) update(F&& edit) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(edit)(tree_);
  }

 private:
  mutable std::mutex mutex_;
  Json tree_;
};

}  // namespace live
