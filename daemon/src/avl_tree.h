// Intrusive height-balanced search tree over an unsigned 64-bit key. Every record that lives in a
// tree begins with a `node`; the tree owns the record's storage once inserted (allocated with
// calloc/malloc, released with free). Operations that may change the shape return the new root.
// The caller holds the lock guarding the tree across every call.
#pragma once

#include <cstdint>

struct list;  // owner-defined list hung on a node; never touched by the tree

struct node {
  uint64_t key;
  list* attr_list;
  node* left;
  node* right;
  uint16_t height;
};
using Node = node;

// Inserts a node (key and height 1 set, children null). A duplicate key is refused with *ret = -1
// and the caller keeps the node; *ret is not touched on success.
node* insert_node_to_tree(node* root, node* new_node, int* ret);
// Allocates and inserts a node with the key; *ret 0 or -1.
node* insert_to_tree(node* root, uint64_t key, int* ret);
// Removes and releases the node with the key; *ret (may be null) set to 0 only when one was released.
node* delete_node(node* root, uint64_t key, int* ret);
node* search_tree(node* root, uint64_t key);
// The node with the smallest key not below `key`, or null.
node* search_tree_ceiling(node* root, uint64_t key);
// Post-order walk: left subtree, right subtree, node. The function may release or mark the node.
void traverse_tree(node* root, void (*fn)(node*, void*), void* data);
void free_tree(node* root);
// Removes every node whose key is 0 without rebalancing; rebuild with convert_to_avl_tree.
node* delete_removed_nodes(node* root, node* node_in);
// Relinks the nodes into a perfectly balanced tree.
node* convert_to_avl_tree(node* root);
void print_tree(node* root, int space);
bool is_avl_tree(node* root);

uint16_t get_height_of_node(const node* n);
int get_balance(const node* n);
