// A small least-recently-used cache of prepared statements keyed by text,
// shared by the three client adapters.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace tessorim {

template <typename Handle>
class StatementCache {
 public:
  StatementCache(size_t capacity, std::function<void(Handle)> release)
      : capacity_(capacity), release_(std::move(release)) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached handle for the key (marked most recently used), or nullptr.
  Handle* find(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // Adds a handle, releasing the least recently used one when full.
  Handle* put(const std::string& key, Handle h) {
    if (capacity_ == 0) capacity_ = 1;
    while (map_.size() >= capacity_) {
      auto& last = order_.back();
      release_(last.second);
      map_.erase(last.first);
      order_.pop_back();
    }
    order_.emplace_front(key, h);
    map_[key] = order_.begin();
    return &order_.front().second;
  }
  // Drops one entry (after its handle failed), releasing it.
  void erase(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    release_(it->second->second);
    order_.erase(it->second);
    map_.erase(it);
  }
  void clear() {
    for (auto& e : order_) release_(e.second);
    order_.clear();
    map_.clear();
  }

 private:
  size_t capacity_;
  std::function<void(Handle)> release_;
  std::list<std::pair<std::string, Handle>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, Handle>>::iterator> map_;
};

}  // namespace tessorim
