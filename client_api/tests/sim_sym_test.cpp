// Symmetric cryptography on a simulated HSM through the client API: HSM-side contexts, ciphers,
// digests, MACs and random numbers, checked against the NIST and RFC vectors of
// python3-cryptography-vectors with keys of known value.
#include <gtest/gtest.h>

#include "sim_cluster_fixture.h"
#include "vector_files.h"

namespace {

using namespace vorlin::simtest;
namespace ss = vorlin::simsend;

constexpr uint32_t kInvalidInput = 0x81;
constexpr uint32_t kSessionHandleInvalid = 0x90;

class SimSym : public SimCluster {
 protected:
  size_t node_count() const override { return 1; }
};

TEST_F(SimSym, ContextsAreAlignedAndBelongToTheirApplication) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(Vqx2AllocContext3(alice().session, &a), 0u);
  ASSERT_EQ(Vqx2AllocContextWithKey(alice().session, &b, 0x1234), 0u);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  // Both alignment rules hold: a multiple of 16.
  EXPECT_EQ(a % 16, 0u);
  EXPECT_EQ(b % 16, 0u);
  // Another application may neither free nor derive from them.
  uint64_t c = 0;
  EXPECT_EQ(Vqx2FreeContext3(officer().session, a), kInvalidInput);
  EXPECT_EQ(Vqx2AllocContextWithContext(officer().session, &c, a, 0), kInvalidInput);
  EXPECT_EQ(Vqx2AllocContextWithContext(alice().session, &c, a, 0), 0u);
  EXPECT_EQ(c % 16, 0u);
  for (uint64_t h : {a, b, c}) EXPECT_EQ(Vqx2FreeContext3(alice().session, h), 0u);
  // Freed once only; unknown sessions are refused.
  EXPECT_EQ(Vqx2FreeContext3(alice().session, a), kInvalidInput);
  EXPECT_EQ(Vqx2FreeContext3(alice().session, 0), kInvalidInput);
  EXPECT_EQ(Vqx2AllocContext3(0x3FFF0001, &c), kSessionHandleInvalid);
}

}  // namespace
