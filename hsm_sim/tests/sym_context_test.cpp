// The node's context store: handles, owners, lifetimes with the application.
#include <gtest/gtest.h>

#include "hsm_sim/codes.h"
#include "sym_context.h"

namespace hsm_sim::sym {
namespace {

// Exercises a node's context store with a fresh NodeState in each test: a handle works just for
// the owner that allocated it, contexts go when their application is removed, and the store has a
// fixed limit. Held counts its live instances in an int the test owns, which shows when a stream
// is destroyed.
struct Held : ContextStream {
  explicit Held(int* alive) : alive_(alive) { ++*alive_; }
  ~Held() override { --*alive_; }
  int* alive_;
};

TEST(ContextStore, HandlesOwnersAndLifetimes) {
  NodeState st(NodeConfig{}, Settings{});
  ContextStore& cs = ContextStore::of(st);
  auto a = cs.allocate(1 << 14, 0, 0);
  auto b = cs.allocate(2 << 14, 0, 7);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a % 16, 0u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(cs.get(2 << 14, *a).error(), rc::kInvalidInput);
  EXPECT_EQ(cs.allocate(2 << 14, *a, 0).error(), rc::kInvalidInput);
  EXPECT_EQ((*cs.get(2 << 14, *b))->key_handle, 7u);

  // A stream in use outside the node's lock outlives the freeing of its context.
  int alive = 0;
  ContextPtr held = *cs.get(1 << 14, *a);
  held->stream = std::make_unique<Held>(&alive);
  // The store drops its reference here, but held still shares the context, so the count stays 1
  // until the reset below.
  cs.app_removed(st, 1 << 14);
  EXPECT_FALSE(cs.get(1 << 14, *a));
  EXPECT_EQ(alive, 1);
  held.reset();
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(cs.get(2 << 14, *b));
  EXPECT_EQ(cs.release(2 << 14, *b), rc::kOk);
  EXPECT_EQ(cs.release(2 << 14, *b), rc::kInvalidInput);
}

TEST(ContextStore, BoundedPerNode) {
  NodeState st(NodeConfig{}, Settings{});
  ContextStore& cs = ContextStore::of(st);
  for (size_t i = 0; i < ContextStore::kMaxContexts; ++i) ASSERT_TRUE(cs.allocate(1 << 14, 0, 0));
  EXPECT_EQ(cs.allocate(1 << 14, 0, 0).error(), rc::kMaxObjectsReached);
  // Removal must give the slots back, or the next allocation would still report
  // kMaxObjectsReached.
  cs.app_removed(st, 1 << 14);
  EXPECT_TRUE(cs.allocate(1 << 14, 0, 0));
}

}  // namespace
}  // namespace hsm_sim::sym
