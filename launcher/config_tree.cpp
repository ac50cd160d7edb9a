#include "launcher/config_tree.h"

#include <string>

namespace live {
namespace {

const Json* find(const Json& root, ConfigPath path) {
  const Json* node = &root;
  for (std::string_view key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(std::string(key));
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

}  // namespace

std::optional<Json> ConfigTree::get(ConfigPath path) const {
  std::lock_guard lock(mutex_);
  const Json* node = find(tree_, path);
  if (!node) return std::nullopt;
  return *node;
}

bool ConfigTree::contains(ConfigPath path) const {
  std::lock_guard lock(mutex_);
  return find(tree_, path) != nullptr;
}

void ConfigTree::set(ConfigPath path, Json value) {
  std::lock_guard lock(mutex_);
  if (path.size() == 0) {
    tree_ = std::move(value);
    return;
  }
  Json* node = &tree_;
  std::size_t depth = 0;
  for (std::string_view key : path) {
    if (node->is_null()) *node = Json::object();
    if (!node->is_object()) {
      throw ConfigShapeError("configuration value on the way to '" + std::string(key) +
                             "' is not an object");
    }
    node = &(*node)[std::string(key)];
    ++depth;
    if (depth == path.size()) *node = std::move(value);
  }
}

bool ConfigTree::erase(ConfigPath path) {
  std::lock_guard lock(mutex_);
  if (path.size() == 0) return false;
  Json* node = &tree_;
  auto last = path.end() - 1;
  for (auto it = path.begin(); it != last; ++it) {
    if (!node->is_object()) return false;
    auto found = node->find(std::string(*it));
    if (found == node->end()) return false;
    node = &*found;
  }
  if (!node->is_object()) return false;
  return node->erase(std::string(*last)) > 0;
}

Json ConfigTree::snapshot() const {
  std::lock_guard lock(mutex_);
  return tree_;
}

void ConfigTree::replace(Json tree) {
  std::lock_guard lock(mutex_);
  tree_ = std::move(tree);
}

}  // namespace live
