// Prefix tree: IP prefixes mapped to values, with longest-prefix match.
//
// A binary radix tree over the address bits with path compression: only
// stored prefixes and the branch points ("glue" nodes) between them have
// nodes. IPv4 keys hang below slot 0 of a root sentinel, all others below
// slot 1. Look-ups allocate nothing; an insertion allocates at most two
// nodes. Nodes never move, so iterators survive insertions and the removal
// of other entries.
//
// Keys are stored as given, host bits included, and compared with IPCidr
// equality. A key that differs from a stored one only in its host bits is a
// separate entry; a walk stops at a node whose key equals the key it looks
// for, so such keys stay unique and each is found by find_exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "vantor-common/qvl-basic/log/AssertHook.h"
#include "vantor-common/qvl-basic/net/SockAddr.h"

template <class E>
class IPTrie {
 public:
  using value_type = std::pair<const IPCidr, E>;

  struct Node {
    Node* parent;
    Node* nodes[2] = {nullptr, nullptr};
    value_type value;
    bool glue;

    Node(Node* p, const value_type& v, bool g) : parent(p), value(v), glue(g) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Destroys both subtrees, nodes[0] first, leaf by leaf through the parent
    // links, so a deep tree cannot exhaust the stack.
    ~Node() {
      Node* n = this;
      for (;;) {
        Node* c = n->first_child();
        if (c) {
          n = c;
          continue;
        }
        if (n == this) break;
        Node* p = n->parent;
        p->nodes[p->nodes[0] == n ? 0 : 1] = nullptr;
        delete n;
        n = p;
      }
    }

    // Same keys, values and glue flags in the same shape; parents are not compared.
    bool operator==(const Node& other) const {
      const Node* a = this;
      const Node* b = &other;
      while (a && b) {
        if (a->glue != b->glue || !(a->value.first == b->value.first) ||
            !(a->value.second == b->value.second))
          return false;
        for (int i = 0; i < 2; ++i)
          if ((a->nodes[i] == nullptr) != (b->nodes[i] == nullptr)) return false;
        a = next_within(a, this);
        b = next_within(b, &other);
      }
      return a == b;
    }

    // The child slot `key` selects: its bit at this node's prefix length.
    Node** node_ptr(const IPCidr& key) { return &nodes[keyBit(key, value.first.prefix_length())]; }

    Node* first_child() const { return nodes[0] ? nodes[0] : nodes[1]; }
    Node* next_child(const Node* child) const { return child == nodes[0] ? nodes[1] : nullptr; }

    // Pre-order successor; the sentinel ends the walk after its second subtree.
    static Node* next(const Node* n) {
      if (Node* c = n->first_child()) return c;
      while (n->parent) {
        const Node* p = n->parent;
        Node* s = p->next_child(n);
        if (s || !p->parent) return s;
        n = p;
      }
      return nullptr;
    }

    static Node* up(const Node* n) { return n->parent; }

   private:
    static const Node* next_within(const Node* n, const Node* top) {
      if (Node* c = n->first_child()) return c;
      while (n != top) {
        const Node* p = n->parent;
        if (p->nodes[0] == n && p->nodes[1]) return p->nodes[1];
        n = p;
      }
      return nullptr;
    }
  };

  template <class NodeT, class V>
  class iterator_impl {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = std::remove_const_t<V>;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    iterator_impl() = default;
    // iterator converts to const_iterator.
    template <class N2, class V2, class = std::enable_if_t<std::is_convertible_v<N2*, NodeT*>>>
    iterator_impl(const iterator_impl<N2, V2>& o) : node_(o.node_), min_len_(o.min_len_) {}

    V& operator*() const {
      if (!node_) throw std::range_error("attempt to dereference IPTrie::end");
      return node_->value;
    }
    V* operator->() const { return &**this; }

    // To the next entry in walk order.
    iterator_impl& operator++() {
      if (!node_) return *this;
      NodeT* n = node_;
      do {
        n = Node::next(n);
      } while (n && n->glue);
      settle(n);
      return *this;
    }
    iterator_impl operator++(int) {
      iterator_impl old = *this;
      ++*this;
      return old;
    }

    // To the nearest enclosing entry.
    iterator_impl& operator--() {
      if (!node_) return *this;
      NodeT* n = node_;
      do {
        n = Node::up(n);
      } while (n && n->glue);
      settle(n);
      return *this;
    }
    iterator_impl operator--(int) {
      iterator_impl old = *this;
      --*this;
      return old;
    }

    bool operator==(const iterator_impl& o) const { return node_ == o.node_ && min_len_ == o.min_len_; }
    bool operator!=(const iterator_impl& o) const { return !(*this == o); }

   private:
    friend class IPTrie;
    template <class, class>
    friend class iterator_impl;

    explicit iterator_impl(NodeT* n, uint8_t minLen = 0) : node_(n), min_len_(minLen) {}

    void settle(NodeT* n) {
      if (n && n->value.first.prefix_length() >= min_len_) {
        node_ = n;
      } else {
        node_ = nullptr;
        min_len_ = 0;
      }
    }

    NodeT* node_ = nullptr;
    uint8_t min_len_ = 0;
  };

  using iterator = iterator_impl<Node, value_type>;
  using const_iterator = iterator_impl<const Node, const value_type>;

  IPTrie() : root(newSentinel()) {}
  IPTrie(const IPTrie& other) : IPTrie() { *this = other; }
  IPTrie& operator=(const IPTrie& other) {
    if (this != &other) {
      root = copyTree(*other.root);
      count_ = other.count_;
      glue_ = other.glue_;
    }
    return *this;
  }
  ~IPTrie() = default;

  void clear() {
    root = newSentinel();
    count_ = 0;
    glue_ = 0;
  }

  // Entries; with `withGlue` the glue nodes too (the sentinel not counted).
  uint64_t size(bool withGlue = false) const { return withGlue ? count_ + glue_ : count_; }
  bool empty() const { return count_ == 0; }

  // The root sentinel, for comparing the shape of two trees with Node::operator==.
  const Node& sentinel() const { return *root; }

  // Longest-prefix match: the most specific entry that includes `key`.
  iterator find(const IPCidr& key) { return iterator(find(key, false)); }
  const_iterator find(const IPCidr& key) const { return const_iterator(find(key, false)); }
  iterator find(const IPAddress& a) { return find(IPCidr(a)); }
  const_iterator find(const IPAddress& a) const { return find(IPCidr(a)); }

  iterator find_exact(const IPCidr& key) { return iterator(exact(key)); }
  const_iterator find_exact(const IPCidr& key) const { return const_iterator(exact(key)); }
  const_iterator find_exact(const IPAddress& a) const { return find_exact(IPCidr(a)); }

  iterator begin() { return ++iterator(root.get()); }
  const_iterator begin() const { return ++const_iterator(root.get()); }
  iterator end() { return iterator(); }
  const_iterator end() const { return const_iterator(); }

  // Stores `v` unless its key is present; the bool tells whether it stored.
  // Throws std::invalid_argument for a key that is not valid.
  std::pair<iterator, bool> insert(const value_type& v) {
    const IPCidr& key = v.first;
    if (!key.isValid()) throw std::invalid_argument("IPTrie::insert requires a valid prefix");
    Node* n = find(key, true);
    if (n && n->value.first == key) {
      if (!n->glue) return {iterator(n), false};
      n->value.second = v.second;
      n->glue = false;
      --glue_;
      ++count_;
      return {iterator(n), true};
    }
    Node* parent = n ? n : root.get();
    Node** slot = n ? n->node_ptr(key) : af_root(key);
    Node* c = *slot;
    Node* x;
    if (!c) {
      x = new Node(parent, v, false);
      *slot = x;
    } else if (key.includes(c->value.first)) {
      x = new Node(parent, v, false);
      *x->node_ptr(c->value.first) = c;
      c->parent = x;
      *slot = x;
    } else {
      // The keys diverge: a glue node at their common prefix joins them.
      std::unique_ptr<Node> g(new Node(parent, value_type(IPCidr::superSet(key, c->value.first), E()), true));
      std::unique_ptr<Node> nx(new Node(g.get(), v, false));
      Node** cs = g->node_ptr(c->value.first);
      Node** xs = g->node_ptr(key);
      check(cs != xs);
      *cs = c;
      c->parent = g.get();
      *xs = x = nx.release();
      *slot = g.release();
      ++glue_;
    }
    ++count_;
    return {iterator(x), true};
  }

  // Insert or assign.
  void insert(const IPCidr& key, const E& value) {
    std::pair<iterator, bool> r = insert(value_type(key, value));
    if (!r.second) r.first->second = value;
  }

  // Removes the entry and returns the one after it in walk order.
  iterator erase(iterator it) {
    Node* r = it.node_;
    ++it;
    if (!r) return it;
    if (r->nodes[0] && r->nodes[1]) {
      r->value.second = E();
      r->glue = true;
      --count_;
      ++glue_;
      return it;
    }
    // Unlink r, then splice out glue nodes left with a single child.
    do {
      Node* parent = r->parent;
      check(parent != nullptr);
      Node** slot = parent == root.get() ? af_root(r->value.first) : parent->node_ptr(r->value.first);
      check(*slot == r);
      Node* child = r->first_child();
      Node* next;
      if (child) {
        *slot = child;
        child->parent = parent;
        next = child;
      } else {
        *slot = nullptr;
        next = parent;
      }
      if (r->glue) {
        --glue_;
      } else {
        --count_;
      }
      r->nodes[0] = r->nodes[1] = nullptr;
      delete r;
      r = next;
    } while (r != root.get() && r->glue && !(r->nodes[0] && r->nodes[1]));
    return it;
  }

  // Removes the entry with exactly this key; nothing when there is none.
  void erase(const IPCidr& key) { erase(find_exact(key)); }

 private:
  static void check(bool ok) {
    if (!ok) invokeAssertFailure(__FILE__, __LINE__, "IPTrie structure broken");
  }

  static unsigned keyBit(const IPCidr& key, unsigned pos) { return key.address_.bits(pos, 1); }

  static std::shared_ptr<Node> newSentinel() {
    return std::make_shared<Node>(nullptr, value_type(IPCidr(), E()), true);
  }

  // Deep copy without recursion: walks the source in pre-order, building the
  // matching node below the copy of its parent.
  static std::shared_ptr<Node> copyTree(const Node& src) {
    std::shared_ptr<Node> top = std::make_shared<Node>(nullptr, src.value, src.glue);
    const Node* s = &src;
    Node* d = top.get();
    for (;;) {
      int i = s->nodes[0] && !d->nodes[0] ? 0 : s->nodes[1] && !d->nodes[1] ? 1 : -1;
      if (i >= 0) {
        d->nodes[i] = new Node(d, s->nodes[i]->value, s->nodes[i]->glue);
        s = s->nodes[i];
        d = d->nodes[i];
        continue;
      }
      if (s == &src) break;
      s = s->parent;
      d = d->parent;
    }
    return top;
  }

  Node** af_root(const IPCidr& key) const { return &root->nodes[key.addressFamily() == AF_INET ? 0 : 1]; }

  // The deepest node whose key includes `key`; with `withGlue` false, the
  // deepest such entry.
  Node* find(const IPCidr& key, bool withGlue) const {
    if (!key.isValid()) return nullptr;
    Node* match = nullptr;
    for (Node* n = *af_root(key); n && n->value.first.includes(key); n = *n->node_ptr(key)) {
      match = n;
      if (n->value.first.prefix_length() == key.prefix_length() && n->value.first == key) break;
    }
    if (!withGlue)
      while (match && match->glue) match = match->parent;
    return match;
  }

  Node* exact(const IPCidr& key) const {
    Node* n = find(key, false);
    return n && n->value.first == key ? n : nullptr;
  }

  std::shared_ptr<Node> root;
  uint64_t count_ = 0;
  uint64_t glue_ = 0;
};
