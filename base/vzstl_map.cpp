// Red-black tree algorithms shared by every vzstl::map instance. Leaves are null pointers, so
// the erase fix-up tracks the parent of the (possibly null) node that took the removed place.
//
// Rotations and both fix-ups come in mirror-image pairs; each is written once over a pair of
// child sides: `near` is the side the node being fixed hangs on, `far` the opposite one.
#include "base/vzstl_map.h"

namespace vz::detail {
namespace {

using child_side = rb_node_base* rb_node_base::*;

constexpr child_side kLeft = &rb_node_base::left;
constexpr child_side kRight = &rb_node_base::right;

bool is_red(const rb_node_base* n) { return n != nullptr && n->red; }

// Puts replacement where old hangs (in old's parent or as the root).
void replace_child(rb_node_base* old, rb_node_base* replacement, rb_node_base*& root) {
    if (old == root)
        root = replacement;
    else if (old == old->parent->left)
        old->parent->left = replacement;
    else
        old->parent->right = replacement;
}

// Rotates x down to its `down` side: its child on the other side takes x's place.
void rotate(rb_node_base* x, child_side down, child_side up, rb_node_base*& root) {
    rb_node_base* y = x->*up;
    x->*up = y->*down;
    if (y->*down != nullptr) (y->*down)->parent = x;
    y->parent = x->parent;
    replace_child(x, y, root);
    y->*down = x;
    x->parent = y;
}

// One step of the insert fix-up where x's red parent hangs on its grandparent's `near` side.
// Returns the node to continue from.
rb_node_base* insert_fix_step(rb_node_base* x, child_side near, child_side far,
                              rb_node_base*& root) {
    rb_node_base* parent = x->parent;
    rb_node_base* grand = parent->parent;  // exists: a red parent is never the root
    rb_node_base* uncle = grand->*far;
    if (is_red(uncle)) {
        parent->red = false;
        uncle->red = false;
        grand->red = true;
        return grand;
    }
    if (x == parent->*far) {
        x = parent;
        rotate(x, near, far, root);
        parent = x->parent;
    }
    parent->red = false;
    grand->red = true;
    rotate(grand, far, near, root);
    return x;
}

// One step of the erase fix-up where x (one black short) hangs on x_parent's `near` side.
// Returns true when the tree is balanced again.
bool erase_fix_step(rb_node_base*& x, rb_node_base*& x_parent, child_side near, child_side far,
                    rb_node_base*& root) {
    rb_node_base* w = x_parent->*far;  // non-null: x's side is one black short
    if (w->red) {
        w->red = false;
        x_parent->red = true;
        rotate(x_parent, near, far, root);
        w = x_parent->*far;
    }
    if (!is_red(w->left) && !is_red(w->right)) {
        w->red = true;
        x = x_parent;
        x_parent = x_parent->parent;
        return false;
    }
    if (!is_red(w->*far)) {
        (w->*near)->red = false;
        w->red = true;
        rotate(w, far, near, root);
        w = x_parent->*far;
    }
    w->red = x_parent->red;
    x_parent->red = false;
    if (w->*far != nullptr) (w->*far)->red = false;
    rotate(x_parent, near, far, root);
    x = root;
    return true;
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
        if (x->parent == x->parent->parent->left)
            x = insert_fix_step(x, kLeft, kRight, root);
        else
            x = insert_fix_step(x, kRight, kLeft, root);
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
        bool balanced = x == x_parent->left ? erase_fix_step(x, x_parent, kLeft, kRight, root)
                                            : erase_fix_step(x, x_parent, kRight, kLeft, root);
        if (balanced) break;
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
