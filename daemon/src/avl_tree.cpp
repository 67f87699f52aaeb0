// Intrusive AVL tree of the daemon's keyed collections.
#include "avl_tree.h"

#include <cstdio>
#include <cstdlib>

#include "qyvd/daemon_log.h"

// An absent child counts as height 0 and a leaf as 1, so callers can pass a null link.
uint16_t get_height_of_node(const node* n) { return n ? n->height : 0; }

namespace {

uint64_t max_value(uint64_t a, uint64_t b) { return a > b ? a : b; }

void update_height(node* n) {
  n->height = static_cast<uint16_t>(1 + max_value(get_height_of_node(n->left), get_height_of_node(n->right)));
}

// Needs a left child. The old top x now hangs below y, so its height is recomputed first and y's
// is built on it. The caller must store the returned node in the link that held x.
node* rotate_tree_right(node* x) {
  node* y = x->left;
  x->left = y->right;
  y->right = x;
  update_height(x);
  update_height(y);
  return y;
}

node* rotate_tree_left(node* x) {
  node* y = x->right;
  x->right = y->left;
  y->left = x;
  update_height(x);
  update_height(y);
  return y;
}

// calloc leaves both links null, and height 1 is what update_height would give a leaf. Deletion
// releases nodes with free(), so a node must come from the malloc family.
node* create_new_node(uint64_t key) {
  node* n = static_cast<node*>(calloc(1, sizeof(node)));
  if (n == nullptr) {
    DLOG_ERR("Failed to allocate new node for AVL tree\n");
    return nullptr;
  }
  n->key = key;
  n->height = 1;
  return n;
}

// Descends by key, then refreshes heights and rebalances on the way back up. A duplicate leaves nn
// unlinked and still owned by the caller; *ret is written only then, so it must be preset.
node* insert_rec(node* root, node* nn, int* ret) {
  if (root == nullptr) return nn;
  if (nn->key < root->key) {
    root->left = insert_rec(root->left, nn, ret);
  } else if (nn->key > root->key) {
    root->right = insert_rec(root->right, nn, ret);
  } else {
    DLOG_ERR("Duplicate entry to tree.Ignoring.\n");
    if (ret != nullptr) *ret = -1;
    return root;
  }
  update_height(root);
  const int balance = get_balance(root);
  // The new key's side of the child picks the rotation. Inserting 30, 20, 10 gives balance 2 at 30
  // with 10 < 20, so one right rotation puts 20 on top.
  if (balance > 1 && nn->key < root->left->key) return rotate_tree_right(root);
  if (balance < -1 && nn->key > root->right->key) return rotate_tree_left(root);
  // The bent case needs two rotations: with 30, 10, 20, turning 10 left gives the straight chain
  // 30-20-10, and turning 30 right then puts 20 on top.
  if (balance > 1 && nn->key > root->left->key) {
    root->left = rotate_tree_left(root->left);
    return rotate_tree_right(root);
  }
  if (balance < -1 && nn->key < root->right->key) {
    root->right = rotate_tree_right(root->right);
    return rotate_tree_left(root);
  }
  return root;
}

// No inserted key tells the heavy side here, so the child's own balance picks the rotation. An
// even child (balance 0) must take the single rotation; a double one could leave the tree uneven.
node* rebalance_after_delete(node* root) {
  update_height(root);
  const int balance = get_balance(root);
  if (balance > 1 && get_balance(root->left) >= 0) return rotate_tree_right(root);
  if (balance > 1) {
    root->left = rotate_tree_left(root->left);
    return rotate_tree_right(root);
  }
  if (balance < -1 && get_balance(root->right) <= 0) return rotate_tree_left(root);
  if (balance < -1) {
    root->right = rotate_tree_right(root->right);
    return rotate_tree_left(root);
  }
  return root;
}

// Parent of the leftmost node of r->right (r itself when r->right has no left child).
node* get_min_value_node_parent(node* r) {
  node* parent = r;
  node* cur = r->right;
  while (cur->left != nullptr) {
    parent = cur;
    cur = cur->left;
  }
  return parent;
}

// Returns the subtree's new root, which the caller must store. *ret becomes 0 only when a node is
// removed; an absent key leaves it untouched, so preset it to a nonzero value to tell the two
// apart.
node* delete_rec(node* root, uint64_t key, int* ret) {
  if (root == nullptr) return nullptr;
  if (key < root->key) {
    root->left = delete_rec(root->left, key, ret);
  } else if (key > root->key) {
    root->right = delete_rec(root->right, key, ret);
  } else if (root->left == nullptr || root->right == nullptr) {
    node* child = root->left != nullptr ? root->left : root->right;
    free(root);
    if (ret != nullptr) *ret = 0;
    if (child == nullptr) return nullptr;
    root = child;
  } else {
    node* r = root;
    node* p = get_min_value_node_parent(r);
    node* s = p == r ? r->right : p->left;
    // The right child is itself the successor: it has no left child, so it can adopt r's left
    // subtree directly.
    if (p == r) {
      s->left = r->left;
      free(r);
      if (ret != nullptr) *ret = 0;
      root = s;
    } else {
      // The successor record takes r's place; r moves to the successor's old place and is
      // removed from there, so no surviving record changes its address or key.
      node* s_right = s->right;
      s->left = r->left;
      s->right = r->right;
      p->left = r;
      r->left = nullptr;
      r->right = s_right;
      // With the successor's key, r fits the search order in its new place, so the recursive
      // delete finds r, frees it and rebalances every node on the path back.
      r->key = s->key;
      s->right = delete_rec(s->right, s->key, ret);
      root = s;
    }
  }
  return rebalance_after_delete(root);
}

// Plain search-tree removal without height updates; relinks, never copies.
node* bst_delete_node(node* root, uint64_t key) {
  if (root == nullptr) return nullptr;
  if (key < root->key) {
    root->left = bst_delete_node(root->left, key);
    return root;
  }
  if (key > root->key) {
    root->right = bst_delete_node(root->right, key);
    return root;
  }
  node* repl;
  if (root->left == nullptr) {
    repl = root->right;
  } else if (root->right == nullptr) {
    repl = root->left;
  } else {
    node* p = get_min_value_node_parent(root);
    if (p == root) {
      repl = root->right;
      repl->left = root->left;
    } else {
      repl = p->left;
      // The successor's right subtree must be handed to its parent before repl->right is
      // overwritten below.
      p->left = repl->right;
      repl->left = root->left;
      repl->right = root->right;
    }
  }
  free(root);
  return repl;
}

// Removes every node below n whose key is 0, the mark for a removed record. Children are swept
// first, so a marked child has no marked nodes beneath it. The delete matches at once at the
// subtree's root, so zeroed keys that break the search order do no harm.
node* sweep(node* n) {
  if (n == nullptr) return nullptr;
  n->left = sweep(n->left);
  n->right = sweep(n->right);
  if (n->left != nullptr && n->left->key == 0) n->left = bst_delete_node(n->left, 0);
  if (n->right != nullptr && n->right->key == 0) n->right = bst_delete_node(n->right, 0);
  return n;
}

size_t get_tree_size(const node* n) { return n == nullptr ? 0 : 1 + get_tree_size(n->left) + get_tree_size(n->right); }

// In-order walk, so the array comes out in key order; out needs room for get_tree_size entries.
void store_bst_nodes(node* n, node** out, size_t* idx) {
  if (n == nullptr) return;
  store_bst_nodes(n->left, out, idx);
  out[(*idx)++] = n;
  store_bst_nodes(n->right, out, idx);
}

// Makes the middle entry the root and overwrites the old links, so all nodes must already be in
// the array. For four nodes mid is 1, leaving one on the left and two on the right. The bounds are
// signed because end reaches -1 when mid is 0.
node* build_avl_tree_internal(node** nodes, long start, long end) {
  if (start > end) return nullptr;
  const long mid = (start + end) / 2;
  node* r = nodes[mid];
  r->left = build_avl_tree_internal(nodes, start, mid - 1);
  r->right = build_avl_tree_internal(nodes, mid + 1, end);
  update_height(r);
  return r;
}

bool tree_heights_valid(const node* n) {
  if (n == nullptr) return true;
  if (n->height != 1 + max_value(get_height_of_node(n->left), get_height_of_node(n->right))) return false;
  return tree_heights_valid(n->left) && tree_heights_valid(n->right);
}

bool is_tree_balanced(const node* n) {
  if (n == nullptr) return true;
  const int b = get_balance(n);
  if (b > 1 || b < -1) return false;
  return is_tree_balanced(n->left) && is_tree_balanced(n->right);
}

}  // namespace

// Positive when the left side is deeper. It trusts the stored heights, which must be current.
int get_balance(const node* n) {
  if (n == nullptr) return 0;
  return static_cast<int>(get_height_of_node(n->left)) - static_cast<int>(get_height_of_node(n->right));
}

// Links the caller's node as it is, so its links must be null and its height 1. On success the
// tree owns it and *ret is not written.
node* insert_node_to_tree(node* root, node* new_node, int* ret) {
  if (new_node == nullptr) return root;
  return insert_rec(root, new_node, ret);
}

node* insert_to_tree(node* root, uint64_t key, int* ret) {
  if (ret != nullptr) *ret = 0;
  node* n = create_new_node(key);
  if (n == nullptr) {
    DLOG_ERR("Failed to allocate node\n");
    if (ret != nullptr) *ret = -1;
    return root;
  }
  // A local result detects a duplicate even when the caller passed no ret, so the unlinked node is
  // still freed.
  int r = 0;
  root = insert_node_to_tree(root, n, &r);
  if (r != 0) {
    DLOG_ERR("Failed to insert node to tree\n");
    free(n);
    if (ret != nullptr) *ret = -1;
  }
  return root;
}

node* delete_node(node* root, uint64_t key, int* ret) { return delete_rec(root, key, ret); }

node* search_tree(node* root, uint64_t key) {
  node* n = root;
  while (n != nullptr && n->key != key) n = key < n->key ? n->left : n->right;
  return n;
}

// Finds the smallest key not below the given one, or null. With 10, 20, 30 and key 15, it notes
// 20, goes left to 10, then right to nothing, and returns 20.
node* search_tree_ceiling(node* root, uint64_t key) {
  node* best = nullptr;
  for (node* n = root; n != nullptr;) {
    if (n->key == key) return n;
    if (key < n->key) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

// Calls fn on a node after both its subtrees and never touches that node again, so fn may change
// its key or free it. The visiting order is not key order.
void traverse_tree(node* root, void (*fn)(node*, void*), void* data) {
  if (root == nullptr || fn == nullptr) return;
  traverse_tree(root->left, fn, data);
  traverse_tree(root->right, fn, data);
  fn(root, data);
}

void free_tree(node* root) {
  if (root == nullptr) return;
  free_tree(root->left);
  free_tree(root->right);
  free(root);
}

node* delete_removed_nodes(node* root, node* node_in) {
  if (root == nullptr || node_in == nullptr) return nullptr;
  root = sweep(root);
  if (root != nullptr && root->key == 0) root = bst_delete_node(root, 0);
  return root;
}

// Rebuilds balance and heights from the in-order sequence, reusing the same nodes. If the array
// cannot be allocated, the tree comes back unchanged and possibly unbalanced.
node* convert_to_avl_tree(node* root) {
  const size_t n = get_tree_size(root);
  if (n == 0) return nullptr;
  node** nodes = static_cast<node**>(malloc(n * sizeof(node*)));
  if (nodes == nullptr) {
    DLOG_ERR("Failed to allocate nodes\n");
    return root;
  }
  size_t idx = 0;
  store_bst_nodes(root, nodes, &idx);
  node* r = build_avl_tree_internal(nodes, 0, static_cast<long>(n) - 1);
  free(nodes);
  return r;
}

// Prints the tree on its side, right subtree first, ten columns per level. Bit 0x20000 is masked
// out, so keys differing only in it print alike.
void print_tree(node* root, int space) {
  if (root == nullptr) return;
  space += 10;
  print_tree(root->right, space);
  printf("\n");
  for (int i = 5; i < space; ++i) printf(" ");
  printf("%lld\n", static_cast<long long>(root->key & ~static_cast<uint64_t>(0x20000)));
  print_tree(root->left, space);
}

// Heights are checked first because the balance check relies on them. Key order is not checked,
// and an empty tree passes.
bool is_avl_tree(node* root) {
  if (!tree_heights_valid(root)) {
    puts("Tree height is not valid");
    return false;
  }
  if (!is_tree_balanced(root)) {
    puts("Tree is not balance");
    return false;
  }
  return true;
}
