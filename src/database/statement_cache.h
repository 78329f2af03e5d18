#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Prepared statements of one connection by their SQL text, least recently used dropped first
// once `capacity` are kept (texts built with a varying number of placeholders must not grow it
// without end). Used by one connection at a time, so it takes no lock. Entries are handed out by
// pointer; a pointer stays valid until its entry is erased or evicted.
namespace dravo::database {

template <class Entry>
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The entry for `sql`, marked as just used; nullptr when there is none.
  Entry* Find(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Keeps `entry` for `sql` (not yet present), dropping the least recently used entry through
  // `close` when full.
  template <class Close>
  Entry* Insert(std::string sql, Entry entry, Close close) {
    if (order_.size() >= capacity_) {
      auto& last = order_.back();
      index_.erase(std::string_view(last.first));
      close(last.second);
      order_.pop_back();
    }
    order_.emplace_front(std::move(sql), std::move(entry));
    index_.emplace(std::string_view(order_.front().first), order_.begin());
    return &order_.front().second;
  }

  template <class Close>
  void Erase(std::string_view sql, Close close) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    auto node = it->second;
    index_.erase(it);
    close(node->second);
    order_.erase(node);
  }

  template <class Close>
  void Clear(Close close) {
    for (auto& [sql, entry] : order_) close(entry);
    index_.clear();
    order_.clear();
  }

  std::size_t size() const { return order_.size(); }

 private:
  using List = std::list<std::pair<std::string, Entry>>;
  std::size_t capacity_;
  List order_;
  // Keys view the texts held in `order_`.
  std::unordered_map<std::string_view, typename List::iterator> index_;
};

// Statements each connection keeps prepared.
inline constexpr std::size_t kStatementCacheSize = 96;

}  // namespace dravo::database
