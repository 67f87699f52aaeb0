/*
 * Checks the AVL tree by running the same random inserts and deletes on it and on a std::set, then
 * comparing the in-order keys and the balance. The same tree then goes through mark, sweep and
 * rebuild rounds, in which key 0 means removed. Further tests pin down which record a deletion
 * releases and how duplicates, absent keys and empty trees are reported.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "../src/avl_tree.h"
#include "test_support.h"

namespace {

// The node has to stay the first member: tests cast the node pointer returned by search_tree
// straight back to rec.
struct rec {
  node nd;
  uint64_t payload;
};

// Zeroed memory gives the new leaf null children. The payload is derived from the key, so a record
// whose key was overwritten by another's no longer matches.
rec* make(uint64_t key) {
  auto* r = static_cast<rec*>(calloc(1, sizeof(rec)));
  r->nd.key = key;
  r->nd.height = 1;
  r->payload = key ^ 0x5a5a;
  return r;
}

void inorder(node* n, std::vector<uint64_t>& out) {
  if (!n) return;
  inorder(n->left, out);
  out.push_back(n->key);
  inorder(n->right, out);
}

std::vector<uint64_t> keys(node* root) {
  std::vector<uint64_t> v;
  inorder(root, v);
  return v;
}

// Compares each stored height with one recomputed from the children's stored heights; the
// recursion verifies those too, so one stale value anywhere fails.
bool heights_exact(node* n) {
  if (!n) return true;
  uint16_t want = 1 + std::max(get_height_of_node(n->left), get_height_of_node(n->right));
  return n->height == want && heights_exact(n->left) && heights_exact(n->right);
}

TEST(AvlTree, RandomOperationsMatchStdSet) {
  std::mt19937_64 rng(20261213);
  node* root = nullptr;
  std::set<uint64_t> model;
  for (int round = 0; round < 4000; ++round) {
    // Small key space so duplicates and deletions of present keys are frequent; some keys above 2^63.
    uint64_t k = (rng() % 600) + 1;
    // Key 7 becomes 2^63 + 7, which a signed comparison would wrongly sort before 7.
    if (rng() % 5 == 0) k |= (uint64_t{1} << 63);
    const int op = static_cast<int>(rng() % 3);
    if (op < 2) {
      rec* r = make(k);
      int ret = 0;
      root = insert_node_to_tree(root, &r->nd, &ret);
      const bool added = model.insert(k).second;
      EXPECT_EQ(ret, added ? 0 : -1);
      // A rejected duplicate still belongs to the caller, while an accepted record is left for the
      // tree to release.
      if (!added) free(r);
    } else {
      // Deleting an absent key must leave ret untouched, so it starts at a value that success, 0,
      // would overwrite.
      int ret = 7;
      root = delete_node(root, k, &ret);
      EXPECT_EQ(ret, model.erase(k) ? 0 : 7);
    }
    if (round % 97 == 0) {
      ASSERT_TRUE(is_avl_tree(root));
      ASSERT_EQ(keys(root), std::vector<uint64_t>(model.begin(), model.end()));
    }
  }
  ASSERT_TRUE(is_avl_tree(root));
  ASSERT_EQ(keys(root), std::vector<uint64_t>(model.begin(), model.end()));

  // Sweep: mark a random subset with key 0, remove, rebuild.
  for (int pass = 0; pass < 3; ++pass) {
    std::set<uint64_t> marked;
    for (uint64_t k : model)
      if (rng() % 3 == 0) marked.insert(k);
    struct ctx {
      std::set<uint64_t>* marked;
    } c{&marked};
    traverse_tree(
        root, [](node* n, void* d) {
          // Generated keys start at 1, so 0 is free to serve as the mark. Zeroing breaks the
          // search order until the marked nodes are gone.
          if (static_cast<ctx*>(d)->marked->count(n->key)) n->key = 0;
        },
        &c);
    root = convert_to_avl_tree(delete_removed_nodes(root, root));
    for (uint64_t k : marked) model.erase(k);
    ASSERT_EQ(keys(root), std::vector<uint64_t>(model.begin(), model.end()));
    ASSERT_TRUE(heights_exact(root));
    ASSERT_TRUE(is_avl_tree(root));
  }
  free_tree(root);
}

TEST(AvlTree, DeleteWithTwoChildrenReleasesExactlyThatRecord) {
  node* root = nullptr;
  std::vector<rec*> recs;
  for (uint64_t k : {50, 30, 70, 20, 40, 60, 80, 65, 75, 85, 62}) {
    recs.push_back(make(k));
    int ret = 0;
    root = insert_node_to_tree(root, &recs.back()->nd, &ret);
    ASSERT_EQ(ret, 0);
  }
  // 70 has two children and its successor (75) is not its right child: the successor record must
  // survive at the same address with its own key and payload.
  rec* succ = reinterpret_cast<rec*>(search_tree(root, 75));
  ASSERT_NE(succ, nullptr);
  int ret = -1;
  root = delete_node(root, 70, &ret);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(search_tree(root, 70), nullptr);
  EXPECT_EQ(reinterpret_cast<rec*>(search_tree(root, 75)), succ);
  EXPECT_EQ(succ->nd.key, 75u);
  EXPECT_EQ(succ->payload, 75u ^ 0x5a5a);
  const uint64_t order[] = {50, 30, 70, 20, 40, 60, 80, 65, 75, 85, 62};
  for (size_t i = 0; i < recs.size(); ++i) {
    // recs[i] dangles here and must not be read.
    if (order[i] == 70) continue;  // released
    EXPECT_EQ(reinterpret_cast<rec*>(search_tree(root, order[i])), recs[i]);
    EXPECT_EQ(recs[i]->payload, order[i] ^ 0x5a5a);
  }
  EXPECT_TRUE(is_avl_tree(root));
  free_tree(root);
}

TEST(AvlTree, EdgeCases) {
  qyvtest::LogCapture log;
  node* root = nullptr;
  int ret = 0;
  root = insert_to_tree(root, 5, &ret);
  ASSERT_EQ(ret, 0);
  rec* dup = make(5);
  ret = 0;
  node* same = insert_node_to_tree(root, &dup->nd, &ret);
  EXPECT_EQ(same, root);
  EXPECT_EQ(ret, -1);
  EXPECT_TRUE(log.has_text("Duplicate entry to tree.Ignoring.\n"));
  EXPECT_EQ(dup->nd.key, 5u);
  free(dup);
  EXPECT_EQ(insert_node_to_tree(root, nullptr, &ret), root);
  ret = 9;
  EXPECT_EQ(delete_node(root, 6, &ret), root);
  EXPECT_EQ(ret, 9);
  root = delete_node(root, 5, &ret);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(ret, 0);

  for (uint64_t k = 1; k <= 1000; ++k) root = insert_to_tree(root, k, &ret);
  // Ten levels is the minimum for 1000 keys, as nine hold at most 511.
  EXPECT_EQ(get_height_of_node(root), 10);
  EXPECT_TRUE(is_avl_tree(root));
  traverse_tree(root, [](node* n, void*) { n->key = 0; }, nullptr);
  root = delete_removed_nodes(root, root);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(delete_removed_nodes(nullptr, nullptr), nullptr);
  traverse_tree(nullptr, nullptr, nullptr);
}

}  // namespace
