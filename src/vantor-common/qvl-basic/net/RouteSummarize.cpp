// Route::summarize: removes routes that a covering route with the same
// attributes already handles and merges neighbours with the same attributes
// into wider prefixes, walking a prefix tree in pre-order. A merge near the
// top of a subtree marks the enclosing prefix, and the walk goes back to it
// when it leaves that subtree, so merged prefixes merge again.
#include <stack>

#include "vantor-common/qvl-basic/log/BasicLog.h"
#include "vantor-common/qvl-basic/net/IPTrie.h"
#include "vantor-common/qvl-basic/net/Route.h"

namespace {

struct SummarizeEntry {
  bool context = false;
  Route route;
};

struct PathEntry {
  IPCidr prefix;
  bool changed;
};

using Tree = IPTrie<SummarizeEntry>;

BasicLog::Source& routeSummarizeLog() {
  static auto source = BasicLog::make_logsource_instance("vncommon");
  return *source;
}

// Unlike Route::operator==, the target does not count but the device and
// the protocol do.
bool equivalent(const Route& a, const Route& b) {
  return a.getNextHop() == b.getNextHop() && a.getSrcIP() == b.getSrcIP() && a.getTable() == b.getTable() &&
         a.getInterface() == b.getInterface() && a.getProto() == b.getProto();
}

void load(Tree& tree, const std::vector<Route>& routes, bool context) {
  for (const Route& r : routes) {
    auto [it, stored] = tree.insert(Tree::value_type(r.getTarget(), SummarizeEntry{context, r}));
    const SummarizeEntry& held = it->second;
    if (stored || held.route == r) continue;
    if (context) {
      QVL_LOG(&routeSummarizeLog(), QVL_LOGLEVEL_INFO,
              "Route::summarize conflict in context_routes, ignoring route")
          .add("route", r.toString())
          .add("conflicts_with", held.route.toString());
    } else {
      QVL_LOG(&routeSummarizeLog(), QVL_LOGLEVEL_INFO, "Route::summarize conflict in routes, ignoring route")
          .add("route", r.toString())
          .add("conflicts_with", held.route.toString())
          .add("conflict_is_context_route", held.context);
    }
  }
}

void traceCombine(const char* text, const IPCidr& r1, const IPCidr& r2, const IPCidr& combined) {
  QVL_LOG(&routeSummarizeLog(), QVL_LOGLEVEL_TRACE, text)
      .add("r1", r1.toString())
      .add("r2", r2.toString())
      .add("combined", combined.toString());
}

class Summarizer {
 public:
  Summarizer(Tree& tree, bool combineSupersets, const std::function<void()>& callback)
      : tree_(tree), combine_(combineSupersets), callback_(callback) {}

  void walk() {
    it_ = tree_.begin();
    while (it_ != tree_.end()) {
      if (path_.empty()) path_.push({IPCidr(it_->first.addressFamily()), false});
      Tree::iterator above = tree_.find_exact(path_.top().prefix);
      if (!removeSubsumed(above) && !mergeSibling() && !mergeSuperset(above)) {
        if (callback_) callback_();
        descend();
      }
      leaveSubtrees();
    }
  }

 private:
  // The nearest kept entry above already routes this prefix the same way.
  bool removeSubsumed(Tree::iterator above) {
    if (above == tree_.end() || above == it_ || !equivalent(above->second.route, it_->second.route))
      return false;
    QVL_LOG(&routeSummarizeLog(), QVL_LOGLEVEL_TRACE, "removing route")
        .add("r1", it_->first.toString())
        .add("subsumed_by", above->second.route.toString());
    it_ = tree_.erase(it_);
    return true;
  }

  // The lower half of a pair joins its upper half into the parent prefix.
  bool mergeSibling() {
    const IPCidr key = it_->first;
    unsigned len = key.prefix_length();
    if (it_->second.context || len == 0 || key.address().bits(len - 1, 1) != 0) return false;
    Tree::iterator sibling = tree_.find_exact(key + 1);
    if (sibling == tree_.end() || sibling->second.context ||
        !equivalent(sibling->second.route, it_->second.route))
      return false;

    // Normalized, so the key stays equal to its route's target.
    const IPCidr parent = IPCidr(key.address(), len - 1).normalized();
    SummarizeEntry merged = it_->second;
    merged.route.setTarget(parent);
    auto [at, stored] = tree_.insert(Tree::value_type(parent, merged));
    if (!stored) {
      if (at->second.context) {
        descend();
        return true;
      }
      at->second = merged;
    } else {
      traceCombine("combining routes (do_summarize)", key, sibling->first, parent);
    }
    tree_.erase(sibling);
    tree_.erase(it_);
    it_ = at;
    markChanged();
    return true;
  }

  // Neighbours that are not siblings widen into their common prefix.
  bool mergeSuperset(Tree::iterator above) {
    // A context entry is not widened either: the merged entry would inherit
    // its flag and take the real route out of the result with it.
    if (!combine_ || above != tree_.end() || it_->second.context || !it_->second.route.allowExpandScope() ||
        it_->first.prefix_length() == 0)
      return false;
    Tree::iterator next = std::next(it_);
    if (next == tree_.end() || next->second.context || !next->second.route.allowExpandScope() ||
        next->first.addressFamily() != it_->first.addressFamily() ||
        !equivalent(next->second.route, it_->second.route) || it_->first.includes(next->first))
      return false;

    const IPCidr common = IPCidr::superSet(it_->first, next->first);
    SummarizeEntry merged = it_->second;
    merged.route.setTarget(common);
    auto [at, stored] = tree_.insert(Tree::value_type(common, merged));
    if (!stored) {
      QVL_LOG(&routeSummarizeLog(), QVL_LOGLEVEL_WARN,
              "Route::summarize logic error, produced superSet that already exists, skipping summarization")
          .add("r1", it_->first.toString())
          .add("r2", next->first.toString())
          .add("superSet", merged.route.toString())
          .add("existing", at->second.route.toString());
      descend();
      return true;
    }
    traceCombine("combining routes (combine_supersets)", it_->first, next->first, common);
    tree_.erase(next);
    tree_.erase(it_);
    it_ = at;
    markChanged();
    return true;
  }

  void descend() {
    path_.push({it_->first, false});
    ++it_;
  }

  void markChanged() {
    if (!path_.empty()) path_.top().changed = true;
  }

  // Pops the prefixes the walk has left; a changed one is walked again.
  void leaveSubtrees() {
    while (!path_.empty() && (it_ == tree_.end() || !path_.top().prefix.includes(it_->first))) {
      if (path_.top().changed) {
        it_ = tree_.find_exact(path_.top().prefix);
        if (it_ == tree_.end()) it_ = tree_.begin();
      }
      path_.pop();
    }
  }

  Tree& tree_;
  const bool combine_;
  const std::function<void()>& callback_;
  std::stack<PathEntry> path_;
  Tree::iterator it_;
};

}  // namespace

void Route::summarize(std::vector<Route>& routes, const std::vector<Route>& context_routes,
                      bool combine_supersets, const std::function<void()>& callback) {
  Tree tree;
  load(tree, context_routes, true);
  load(tree, routes, false);
  if (callback) callback();

  Summarizer(tree, combine_supersets, callback).walk();

  routes.clear();
  for (int withGateway = 0; withGateway < 2; ++withGateway) {
    for (const auto& [key, entry] : tree) {
      if (!entry.context && entry.route.getNextHop().isValid() == (withGateway == 1))
        routes.push_back(entry.route);
    }
  }
}
