// The sweep of one learned-MAC table: aged entries go, then the n oldest of
// the rest. One template for the port-group and the peer table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <utility>
#include <vector>

// Erases every entry last seen before `cutoff`, then the `n` entries with
// the smallest last-seen times among the others (on equal times the smaller
// key goes first); returns how many entries it erased.
template <class K>
size_t expire_helper(std::map<K, int64_t>& table, size_t n, int64_t cutoff) {
  using Candidate = std::pair<int64_t, K>;
  // A bounded max-heap: its top is the youngest of the n oldest seen so far.
  std::priority_queue<Candidate, std::vector<Candidate>> oldest;
  size_t removed = 0;
  for (auto it = table.begin(); it != table.end();) {
    if (it->second < cutoff) {
      it = table.erase(it);
      ++removed;
      continue;
    }
    if (n > 0) {
      if (oldest.size() < n) {
        oldest.emplace(it->second, it->first);
      } else if (it->second < oldest.top().first) {
        oldest.pop();
        oldest.emplace(it->second, it->first);
      }
    }
    ++it;
  }
  for (; !oldest.empty(); oldest.pop()) removed += table.erase(oldest.top().second);
  return removed;
}
