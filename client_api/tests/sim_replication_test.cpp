// Keys between two simulated nodes through the client API: masked objects from node 0 inserted into
// node 1 under the same handle, blobs that are altered or sealed by another simulator refused, and
// the handle hashes that show two nodes hold the same keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sim_cluster_fixture.h"
#include "vorlin/vorlin_backup.h"

namespace {

using namespace vorlin::simtest;
namespace ss = vorlin::simsend;

constexpr uint32_t kInvalidInput = 0x81;

class SimReplication : public SimCluster {
 protected:
  // A masked object of a key on the current node.
  Bytes extract(uint64_t h) {
    Bytes out(8192);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(Vqx2ExtractMaskedObject(alice().session, h, 0, out.data(), &len), 0u);
    out.resize(len);
    return out;
  }
  Bytes kcv(uint64_t h) {
    Bytes v;
    EXPECT_EQ(read(h, OBJ_ATTR_KCV, &v), 0u);
    return v;
  }
  // The digest of the sorted big-endian handles of a node's keys, computed from its key view.
  Bytes expected_hash(size_t node) {
    const json r = node_->control({{"cmd", "keys"}, {"node", node}});
    std::vector<uint64_t> handles;
    for (const auto& k : r["nodes"][0]["keys"]) handles.push_back(k["handle"].get<uint64_t>());
    std::sort(handles.begin(), handles.end());
    Bytes data;
    orv::WireWriter w(data);
    for (uint64_t h : handles) w.u64be(h);
    Bytes md(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
    return md;
  }
  Bytes partition_hash(uint64_t* version = nullptr) {
    Bytes out(32);
    uint64_t v = 0;
    EXPECT_EQ(Vqx2GetPartnVersionBasedKeysHash(alice().session, 3, out.data(), &v, 0), 0u);
    if (version) *version = v;
    return out;
  }
};

TEST_F(SimReplication, MaskedObjectMovesToTheOtherNodeUnderItsHandle) {
  use(0);
  Bytes value(32);
  RAND_bytes(value.data(), 32);
  uint64_t h = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, value, &h, {rec(OBJ_ATTR_LABEL, "replicated")}), 0u);
  const Bytes blob = extract(h);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ((blob.size() - 8) % 16, 0u) << "8 + 16k bytes";
  EXPECT_LE(blob.size(), VORLIN_MASKED_OBJECT_MAX);
  const Bytes kcv0 = kcv(h);
  Bytes hash_before_1;

  use(1);
  hash_before_1 = partition_hash();
  uint64_t at = h;
  ASSERT_EQ(Vqx2InsertMaskedObject(alice().session, &at, blob.data(), static_cast<uint32_t>(blob.size()), 1), 0u);
  EXPECT_EQ(at, h) << "the same handle on the other node";
  EXPECT_EQ(kcv(h), kcv0);
  EXPECT_EQ(export_key(h), value);
  Bytes label;
  ASSERT_EQ(read(h, OBJ_ATTR_LABEL, &label), 0u);
  EXPECT_EQ(std::string(label.begin(), label.end()), "replicated");
  // Inserting it again under the same handle is refused.
  uint64_t again = h;
  EXPECT_EQ(Vqx2InsertMaskedObject(alice().session, &again, blob.data(), static_cast<uint32_t>(blob.size()), 1),
            kInvalidInput);

  // A flipped byte anywhere is refused.
  for (size_t at_byte : {size_t{0}, size_t{8}, blob.size() / 2, blob.size() - 1}) {
    Bytes bad = blob;
    bad[at_byte] ^= 0x01;
    uint64_t wanted = 0;
    EXPECT_EQ(Vqx2InsertMaskedObject(alice().session, &wanted, bad.data(), static_cast<uint32_t>(bad.size()), 1),
              kInvalidInput) << at_byte;
  }
}

TEST_F(SimReplication, HandleHashesAgreeAfterReplicationAndDifferAfterAKeyIsAdded) {
  // Node 0's keys replicated to node 1 (the export key included).
  use(0);
  std::vector<uint64_t> handles;
  for (int i = 0; i < 3; ++i) {
    Bytes v(16, static_cast<uint8_t>(i + 1));
    uint64_t h = 0;
    ASSERT_EQ(import_key(KEY_TYPE_AES, v, &h), 0u);
    handles.push_back(h);
  }
  use(1);
  // Node 1 holds only what comes from node 0.
  for (uint64_t h : handles) {
    use(0);
    const Bytes blob = extract(h);
    use(1);
    uint64_t at = 0;
    ASSERT_EQ(Vqx2InsertMaskedObject(alice().session, &at, blob.data(), static_cast<uint32_t>(blob.size()), 1), 0u);
    EXPECT_EQ(at, h);
  }
  use(0);
  uint64_t v0 = 0;
  const Bytes h0 = partition_hash(&v0);
  EXPECT_EQ(h0, expected_hash(0));
  use(1);
  uint64_t v1 = 0;
  const Bytes h1 = partition_hash(&v1);
  EXPECT_EQ(h1, h0);
  // The single-handle digests agree too.
  Bytes s0(32), s1(32);
  ASSERT_EQ(Vqx2GetPartnSingleKeyHandleHash(alice().session, handles[0], 3, s1.data()), 0u);
  use(0);
  ASSERT_EQ(Vqx2GetPartnSingleKeyHandleHash(alice().session, handles[0], 3, s0.data()), 0u);
  EXPECT_EQ(s0, s1);
  // A key added on node 1 only: the digests differ, node 1's version grows.
  use(1);
  uint64_t extra = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, Bytes(16, 9), &extra), 0u);
  uint64_t v1b = 0;
  const Bytes h1b = partition_hash(&v1b);
  EXPECT_NE(h1b, h0);
  EXPECT_EQ(h1b, expected_hash(1));
  EXPECT_GT(v1b, v1);
  // Another digest type: SHA-512 of the same handles.
  Bytes h512(64);
  ASSERT_EQ(Vqx2GetPartnKeyHandlesHash(alice().session, 5, h512.data()), 0u);
  Bytes none(16);
  EXPECT_EQ(Vqx2GetPartnKeyHandlesHash(alice().session, 7, none.data()), 0x11Fu) << "no key for a CMAC";
}

// A second simulator draws a masking key of its own: its blobs do not open here.
TEST_F(SimReplication, BlobOfAnotherSimulatorIsRefused) {
  TempDir other_dir;
  SimNode other(other_dir, 1);
  ASSERT_NE(other.port(0), 0u);
  ASSERT_NO_FATAL_FAILURE(connect(2, other, 0));
  Login o = start();
  ASSERT_EQ(login(o, QD_CRYPTO_PRE_OFFICER, "admin", "quillfen"), 0u);
  Bytes pw = encrypt_password(pek_[2], "officer-pass-1", o.session, o.nonce);
  ASSERT_EQ(Vqx2ChangeUserPswd(o.session, QD_CRYPTO_PRE_OFFICER, "admin", 5, pw.data(),
                               static_cast<uint32_t>(pw.size()), nullptr, nullptr), 0u);
  uint64_t h = 0;
  ASSERT_EQ(Vqx2GenerateSymmetricKey3(o.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr, 0,
                                      1, 1, &h, nullptr, nullptr), 0u);
  Bytes blob(8192);
  uint32_t len = static_cast<uint32_t>(blob.size());
  ASSERT_EQ(Vqx2ExtractMaskedObject(o.session, h, 0, blob.data(), &len), 0u);
  use(1);
  uint64_t at = 0;
  EXPECT_EQ(Vqx2InsertMaskedObject(alice().session, &at, blob.data(), len, 1), kInvalidInput);
}

}  // namespace
