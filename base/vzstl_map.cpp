// Red-black tree algorithms shared by every vzstl::map instance. Leaves are null pointers, so
// the erase fix-up tracks the parent of the (possibly null) node that took the removed place.
#include "base/vzstl_map.h"

namespace vz::detail {
namespace {

bool is_red(const rb_node_base* n) { return n != nullptr && n->red; }

void rotate_left(rb_node_base* x, rb_node_base*& root) {
    rb_node_base* y = x->right;
    x->right = y->left;
    if (y->left != nullptr) y->left->parent = x;
    y->parent = x->parent;
    if (x == root)
        root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(rb_node_base* x, rb_node_base*& root) {
    rb_node_base* y = x->left;
    x->left = y->right;
    if (y->right != nullptr) y->right->parent = x;
    y->parent = x->parent;
    if (x == root)
        root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Puts replacement where old hangs (in old's parent or as the root).
void replace_child(rb_node_base* old, rb_node_base* replacement, rb_node_base*& root) {
    if (old == root)
        root = replacement;
    else if (old == old->parent->left)
        old->parent->left = replacement;
    else
        old->parent->right = replacement;
}

int verify_at(const rb_node_base* n, const rb_node_base* parent) {
    if (n == nullptr) return 1;
    if (n->parent != parent) return -1;
    if (n->red && (is_red(n->left) || is_red(n->right))) return -1;
    int l = verify_at(n->left, n);
    int r = verify_at(n->right, n);
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (n->red ? 0 : 1);
}

}  // namespace

void rb_insert_rebalance(rb_node_base* x, rb_node_base*& root) noexcept {
    x->red = true;
    while (x != root && x->parent->red) {
        rb_node_base* parent = x->parent;
        rb_node_base* grand = parent->parent;  // exists: a red parent is never the root
        if (parent == grand->left) {
            rb_node_base* uncle = grand->right;
            if (is_red(uncle)) {
                parent->red = false;
                uncle->red = false;
                grand->red = true;
                x = grand;
            } else {
                if (x == parent->right) {
                    x = parent;
                    rotate_left(x, root);
                    parent = x->parent;
                }
                parent->red = false;
                grand->red = true;
                rotate_right(grand, root);
            }
        } else {
            rb_node_base* uncle = grand->left;
            if (is_red(uncle)) {
                parent->red = false;
                uncle->red = false;
                grand->red = true;
                x = grand;
            } else {
                if (x == parent->left) {
                    x = parent;
                    rotate_right(x, root);
                    parent = x->parent;
                }
                parent->red = false;
                grand->red = true;
                rotate_left(grand, root);
            }
        }
    }
    root->red = false;
}

void rb_erase_rebalance(rb_node_base* z, rb_node_base*& root) noexcept {
    rb_node_base* x;         // the node that moves into the removed position (may be null)
    rb_node_base* x_parent;  // its parent after the unlink
    bool removed_red;        // colour that left the tree at that position
    if (z->left == nullptr || z->right == nullptr) {
        x = z->left != nullptr ? z->left : z->right;
        x_parent = z->parent;
        if (x != nullptr) x->parent = z->parent;
        replace_child(z, x, root);
        removed_red = z->red;
    } else {
        // Two children: the successor y takes z's place and colour.
        rb_node_base* y = rb_minimum(z->right);
        x = y->right;
        removed_red = y->red;
        if (y->parent == z) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            if (x != nullptr) x->parent = y->parent;
            y->parent->left = x;
            y->right = z->right;
            z->right->parent = y;
        }
        y->left = z->left;
        z->left->parent = y;
        replace_child(z, y, root);
        y->parent = z->parent;
        y->red = z->red;
    }
    if (removed_red) return;

    while (x != root && !is_red(x)) {
        if (x == x_parent->left) {
            rb_node_base* w = x_parent->right;  // non-null: x's side is one black short
            if (w->red) {
                w->red = false;
                x_parent->red = true;
                rotate_left(x_parent, root);
                w = x_parent->right;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->red = true;
                x = x_parent;
                x_parent = x_parent->parent;
            } else {
                if (!is_red(w->right)) {
                    w->left->red = false;
                    w->red = true;
                    rotate_right(w, root);
                    w = x_parent->right;
                }
                w->red = x_parent->red;
                x_parent->red = false;
                if (w->right != nullptr) w->right->red = false;
                rotate_left(x_parent, root);
                x = root;
                break;
            }
        } else {
            rb_node_base* w = x_parent->left;
            if (w->red) {
                w->red = false;
                x_parent->red = true;
                rotate_right(x_parent, root);
                w = x_parent->left;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                w->red = true;
                x = x_parent;
                x_parent = x_parent->parent;
            } else {
                if (!is_red(w->left)) {
                    w->right->red = false;
                    w->red = true;
                    rotate_left(w, root);
                    w = x_parent->left;
                }
                w->red = x_parent->red;
                x_parent->red = false;
                if (w->left != nullptr) w->left->red = false;
                rotate_right(x_parent, root);
                x = root;
                break;
            }
        }
    }
    if (x != nullptr) x->red = false;
}

rb_node_base* rb_minimum(rb_node_base* x) noexcept {
    if (x == nullptr) return nullptr;
    while (x->left != nullptr) x = x->left;
    return x;
}

rb_node_base* rb_maximum(rb_node_base* x) noexcept {
    if (x == nullptr) return nullptr;
    while (x->right != nullptr) x = x->right;
    return x;
}

rb_node_base* rb_next(rb_node_base* x) noexcept {
    if (x == nullptr) return nullptr;
    if (x->right != nullptr) return rb_minimum(x->right);
    rb_node_base* p = x->parent;
    while (p != nullptr && x == p->right) {
        x = p;
        p = p->parent;
    }
    return p;
}

rb_node_base* rb_prev(rb_node_base* x) noexcept {
    if (x == nullptr) return nullptr;
    if (x->left != nullptr) return rb_maximum(x->left);
    rb_node_base* p = x->parent;
    while (p != nullptr && x == p->left) {
        x = p;
        p = p->parent;
    }
    return p;
}

int rb_verify(const rb_node_base* root) noexcept {
    if (root == nullptr) return 0;
    if (root->red) return -1;
    return verify_at(root, nullptr);
}

}  // namespace vz::detail
