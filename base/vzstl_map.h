// vzstl::map: an ordered map with unique keys, built as a red-black tree. The library's own
// instance maps 32-bit keys to 32-bit values (vzstl::map<uint32_t, uint32_t>); the tree works
// for any key with a strict weak order.
//
// Differences from std::map that callers rely on: insert(key, value) returns only the "was
// new" flag, set(key, value) overwrites or inserts, and erase returns whether an element was
// removed. Iterators stay valid until their element is erased; end() can be decremented.
//
// Thread rule: none of its own; guard a shared map with a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>

#include "exports/vzkit_export.h"

namespace vz::detail {

// Links and colour of a tree node; the algorithms below work on these alone.
struct rb_node_base {
    rb_node_base* left;
    rb_node_base* right;
    rb_node_base* parent;
    bool red;
};

// Restores the red-black rules after x (red, already linked as a leaf) was added.
VZ_API void rb_insert_rebalance(rb_node_base* x, rb_node_base*& root) noexcept;
// Unlinks z from the tree and restores the rules; z is not freed.
VZ_API void rb_erase_rebalance(rb_node_base* z, rb_node_base*& root) noexcept;
VZ_API rb_node_base* rb_minimum(rb_node_base* x) noexcept;
VZ_API rb_node_base* rb_maximum(rb_node_base* x) noexcept;
// In-order successor / predecessor, null past either end.
VZ_API rb_node_base* rb_next(rb_node_base* x) noexcept;
VZ_API rb_node_base* rb_prev(rb_node_base* x) noexcept;
// Black height of a valid tree, or -1 when a rule (colours, parent links) is broken.
VZ_API int rb_verify(const rb_node_base* root) noexcept;

}  // namespace vz::detail

namespace vzstl {

template <class K, class V, class Compare = std::less<K>>
class map {
    using base_node = vz::detail::rb_node_base;

public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    using size_type = size_t;

private:
    struct node : base_node {
        value_type kv;
    };
    static node* as_node(base_node* n) { return static_cast<node*>(n); }

    template <bool Const>
    class basic_iterator {
        using owner_ptr = const map*;

    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = map::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        basic_iterator() = default;
        // A mutable iterator converts to a const one.
        template <bool C = Const, class = std::enable_if_t<C>>
        basic_iterator(const basic_iterator<false>& other)
            : m_node(other.m_node), m_owner(other.m_owner) {}

        reference operator*() const { return as_node(m_node)->kv; }
        pointer operator->() const { return &as_node(m_node)->kv; }
        basic_iterator& operator++() {
            m_node = vz::detail::rb_next(m_node);
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator old = *this;
            ++*this;
            return old;
        }
        basic_iterator& operator--() {
            m_node = m_node ? vz::detail::rb_prev(m_node) : vz::detail::rb_maximum(m_owner->m_root);
            return *this;
        }
        basic_iterator operator--(int) {
            basic_iterator old = *this;
            --*this;
            return old;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
            return a.m_node == b.m_node;
        }
        friend bool operator!=(const basic_iterator& a, const basic_iterator& b) {
            return a.m_node != b.m_node;
        }

    private:
        friend class map;
        template <bool>
        friend class basic_iterator;
        basic_iterator(base_node* n, owner_ptr owner) : m_node(n), m_owner(owner) {}
        base_node* m_node = nullptr;
        owner_ptr m_owner = nullptr;
    };

public:
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    map() = default;
    map(const map& other) : m_less(other.m_less) {
        m_root = clone(other.m_root, nullptr);
        m_count = other.m_count;
    }
    map(map&& other) noexcept { swap(other); }
    map& operator=(const map& other) {
        if (this != &other) {
            map copy(other);
            swap(copy);
        }
        return *this;
    }
    map& operator=(map&& other) noexcept {
        if (this != &other) {
            clear();
            swap(other);
        }
        return *this;
    }
    ~map() { clear(); }

    void swap(map& other) noexcept {
        std::swap(m_root, other.m_root);
        std::swap(m_count, other.m_count);
        std::swap(m_less, other.m_less);
    }

    // (iterator, true) when the key was new; (iterator to the existing element, false)
    // otherwise, leaving its value unchanged.
    std::pair<iterator, bool> insert(const value_type& kv) {
        return emplace_unique(kv.first, kv.second);
    }
    bool insert(const K& key, const V& value) { return emplace_unique(key, value).second; }

    // Overwrites the value of an existing key, or inserts it.
    void set(const K& key, const V& value) {
        std::pair<iterator, bool> r = emplace_unique(key, value);
        if (!r.second) r.first->second = value;
    }

    // The value of key, inserting a value-initialised one (0) for a new key.
    V& operator[](const K& key) { return emplace_unique(key, V()).first->second; }

    iterator find(const K& key) { return iterator(find_node(key), this); }
    const_iterator find(const K& key) const { return const_iterator(find_node(key), this); }

    // True when an element was removed; end() removes nothing.
    bool erase(iterator it) {
        if (it.m_node == nullptr || it.m_owner != this) return false;
        vz::detail::rb_erase_rebalance(it.m_node, m_root);
        delete as_node(it.m_node);
        --m_count;
        return true;
    }
    bool erase(const K& key) { return erase(find(key)); }

    // First element whose key is >= / > key.
    iterator lower_bound(const K& key) { return iterator(lower_node(key), this); }
    const_iterator lower_bound(const K& key) const { return const_iterator(lower_node(key), this); }
    iterator upper_bound(const K& key) { return iterator(upper_node(key), this); }
    const_iterator upper_bound(const K& key) const { return const_iterator(upper_node(key), this); }

    iterator begin() { return iterator(m_root ? vz::detail::rb_minimum(m_root) : nullptr, this); }
    iterator end() { return iterator(nullptr, this); }
    const_iterator begin() const {
        return const_iterator(m_root ? vz::detail::rb_minimum(m_root) : nullptr, this);
    }
    const_iterator end() const { return const_iterator(nullptr, this); }

    size_type size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    void clear() {
        destroy(m_root);
        m_root = nullptr;
        m_count = 0;
    }

    // Checks the red-black rules; for tests.
    bool verify() const { return vz::detail::rb_verify(m_root) >= 0; }

private:
    std::pair<iterator, bool> emplace_unique(const K& key, const V& value) {
        base_node* parent = nullptr;
        base_node* cur = m_root;
        bool go_left = true;
        while (cur != nullptr) {
            parent = cur;
            const K& k = as_node(cur)->kv.first;
            if (m_less(key, k)) {
                go_left = true;
                cur = cur->left;
            } else if (m_less(k, key)) {
                go_left = false;
                cur = cur->right;
            } else {
                return {iterator(cur, this), false};
            }
        }
        node* n = new node{{nullptr, nullptr, parent, true}, value_type(key, value)};
        if (parent == nullptr)
            m_root = n;
        else if (go_left)
            parent->left = n;
        else
            parent->right = n;
        vz::detail::rb_insert_rebalance(n, m_root);
        ++m_count;
        return {iterator(n, this), true};
    }

    base_node* find_node(const K& key) const {
        base_node* n = lower_node(key);
        return (n != nullptr && !m_less(key, as_node(n)->kv.first)) ? n : nullptr;
    }
    base_node* lower_node(const K& key) const {
        base_node* best = nullptr;
        for (base_node* cur = m_root; cur != nullptr;) {
            if (m_less(as_node(cur)->kv.first, key)) {
                cur = cur->right;
            } else {
                best = cur;
                cur = cur->left;
            }
        }
        return best;
    }
    base_node* upper_node(const K& key) const {
        base_node* best = nullptr;
        for (base_node* cur = m_root; cur != nullptr;) {
            if (m_less(key, as_node(cur)->kv.first)) {
                best = cur;
                cur = cur->left;
            } else {
                cur = cur->right;
            }
        }
        return best;
    }

    // Copies the shape and colours, so the copy is a valid tree without rebalancing.
    static base_node* clone(base_node* src, base_node* parent) {
        if (src == nullptr) return nullptr;
        node* n = new node{{nullptr, nullptr, parent, src->red}, as_node(src)->kv};
        n->left = clone(src->left, n);
        n->right = clone(src->right, n);
        return n;
    }
    static void destroy(base_node* n) {
        while (n != nullptr) {
            destroy(n->right);
            base_node* left = n->left;
            delete as_node(n);
            n = left;
        }
    }

    base_node* m_root = nullptr;
    size_type m_count = 0;
    Compare m_less{};
};

}  // namespace vzstl
