// Keys between two simulated nodes through the client API: masked objects from node 0 inserted into
// node 1 under the same handle, blobs that are altered or sealed by another simulator refused, and
// the handle hashes that show two nodes hold the same keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "sim_cluster_fixture.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_cert.h"

namespace {

using namespace vorlin::simtest;
namespace ss = vorlin::simsend;

// The result these tests expect when a masked object, key backup or key share is refused, whether
// for altered bytes, a different sealing key or a handle the node already holds.
constexpr uint32_t kInvalidInput = 0x81;

// The helpers work through alice's session on the node last chosen with use(), so a test must
// switch nodes before it calls them. expected_hash is the exception: it takes the node number and
// asks the simulator directly.
class SimReplication : public SimCluster {
 protected:
  // A masked object of a key on the current node.
  Bytes extract(uint64_t h) {
    // The length goes in as the buffer's capacity and comes back as the blob's size. Without the
    // resize below, size() and back() on the result would describe the 8192-byte buffer instead of
    // the blob.
    Bytes out(8192);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(Vqx2ExtractMaskedObject(alice().session, h, 0, out.data(), &len), 0u);
    out.resize(len);
    return out;
  }
  Bytes kcv(uint64_t h) {
    Bytes v;
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. The test therefore runs on after a failed read.
    EXPECT_EQ(read(h, OBJ_ATTR_KCV, &v), 0u);
    return v;
  }
  // The digest of the sorted big-endian handles of a node's keys, computed from its key view.
  Bytes expected_hash(size_t node) {
    // The handles come over the simulator's control channel, not the client API, so the result is
    // an independent value to hold the API's hash against. The reply is read at index 0 whatever
    // the node number, so it has to be narrowed to the node asked for.
    const json r = node_->control({{"cmd", "keys"}, {"node", node}});
    std::vector<uint64_t> handles;
    for (const auto& k : r["nodes"][0]["keys"]) handles.push_back(k["handle"].get<uint64_t>());
    // The digest depends on byte order, so the handles are sorted to make the order of the key
    // view irrelevant. Handles 2 and 1 are hashed as the 8 bytes of 1 followed by the 8 bytes of
    // 2.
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
    // Digest type 3 has to match the SHA-256 that expected_hash computes, which is why the buffer
    // is 32 bytes.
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
  // Read while node 0 is still current, so that the value taken after the switch can be compared
  // with it.
  const Bytes kcv0 = kcv(h);
  Bytes hash_before_1;

  use(1);
  hash_before_1 = partition_hash();
  // The handle is both input and output: here it asks for the handle used on node 0. Other tests
  // pass 0 and get the handle carried by the blob.
  uint64_t at = h;
  ASSERT_EQ(Vqx2InsertMaskedObject(alice().session, &at, blob.data(), static_cast<uint32_t>(blob.size()), 0), 0u);
  EXPECT_EQ(at, h) << "the same handle on the other node";
  EXPECT_EQ(kcv(h), kcv0);
  // The check value above is only a short fingerprint; exporting the key shows that the whole
  // 32-byte value arrived.
  EXPECT_EQ(export_key(h), value);
  Bytes label;
  ASSERT_EQ(read(h, OBJ_ATTR_LABEL, &label), 0u);
  EXPECT_EQ(std::string(label.begin(), label.end()), "replicated");
  // Inserting it again under the same handle is refused.
  uint64_t again = h;
  EXPECT_EQ(Vqx2InsertMaskedObject(alice().session, &again, blob.data(), static_cast<uint32_t>(blob.size()), 0),
            kInvalidInput);

  // A flipped byte anywhere is refused.
  for (size_t at_byte : {size_t{0}, size_t{8}, blob.size() / 2, blob.size() - 1}) {
    // A fresh copy each round keeps the damage to a single byte. Offsets 0 and 8 are the first
    // byte of the 8-byte lead and the first byte after it; the others are the middle and the last
    // byte.
    Bytes bad = blob;
    bad[at_byte] ^= 0x01;
    uint64_t wanted = 0;
    EXPECT_EQ(Vqx2InsertMaskedObject(alice().session, &wanted, bad.data(), static_cast<uint32_t>(bad.size()), 0),
              kInvalidInput) << at_byte;
  }
}

// The digests cover handles and not key values, so equal hashes show that two nodes hold the same
// set of handles. A key present on just one node, including one made by the fixture, breaks the
// equality.
TEST_F(SimReplication, HandleHashesAgreeAfterReplicationAndDifferAfterAKeyIsAdded) {
  // Node 0's keys replicated to node 1 (the export key included).
  use(0);
  std::vector<uint64_t> handles;
  for (int i = 0; i < 3; ++i) {
    // Each key gets its own value: sixteen bytes of 1, then of 2, then of 3.
    Bytes v(16, static_cast<uint8_t>(i + 1));
    uint64_t h = 0;
    ASSERT_EQ(import_key(KEY_TYPE_AES, v, &h), 0u);
    handles.push_back(h);
  }
  use(1);
  // Node 1 holds only what comes from node 0.
  for (uint64_t h : handles) {
    // Extraction needs node 0 and insertion node 1, so the current node changes twice per key.
    use(0);
    const Bytes blob = extract(h);
    use(1);
    uint64_t at = 0;
    ASSERT_EQ(Vqx2InsertMaskedObject(alice().session, &at, blob.data(), static_cast<uint32_t>(blob.size()), 0), 0u);
    EXPECT_EQ(at, h);
  }
  use(0);
  uint64_t v0 = 0;
  const Bytes h0 = partition_hash(&v0);
  // Checking node 0 against the independent digest first means the comparison with node 1 below
  // cannot pass on two equally wrong hashes.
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
  // Versions are compared only on the same node, before and after the import; nothing here
  // requires the two nodes' versions to be equal.
  EXPECT_GT(v1b, v1);
  // Another digest type: SHA-512 of the same handles.
  Bytes h512(64);
  ASSERT_EQ(Vqx2GetPartnKeyHandlesHash(alice().session, 5, h512.data()), 0u);
  Bytes none(16);
  EXPECT_EQ(Vqx2GetPartnKeyHandlesHash(alice().session, 7, none.data()), 0x11Fu) << "no key for a CMAC";
}

// A second simulator draws a masking key of its own: its blobs do not open here.
TEST_F(SimReplication, BlobOfAnotherSimulatorIsRefused) {
  // Declared before the simulator so that it is destroyed after it, and the directory exists for
  // as long as the simulator runs.
  TempDir other_dir;
  SimNode other(other_dir, 1);
  ASSERT_NE(other.port(0), 0u);
  // A fatal assertion inside a helper only returns from that helper, so the macro is needed to
  // stop the test here. The login that follows has no use(2) and relies on connect leaving slot 2
  // current.
  ASSERT_NO_FATAL_FAILURE(connect(2, other, 0));
  Login o = start();
  ASSERT_EQ(login(o, QD_CRYPTO_PRE_OFFICER, "admin", "quillfen"), 0u);
  // The new password is encrypted with slot 2's key and with the session and nonce of this login,
  // so it can only be built after the login has succeeded.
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
  // The blob is unaltered and no handle is asked for, which leaves the foreign masking key as the
  // reason for the refusal.
  EXPECT_EQ(Vqx2InsertMaskedObject(alice().session, &at, blob.data(), len, 0), kInvalidInput);
}

// A second simulator (its own masking and key-backup keys) in slot 2 with its officer logged in.
class SimTwoClusters : public SimReplication {
 protected:
  void SetUp() override {
    SimReplication::SetUp();
    // A fatal failure in the base SetUp does not stop this one by itself; without the check the
    // second simulator would be set up on a broken fixture.
    if (HasFatalFailure()) return;
    other_ = std::make_unique<SimNode>(other_dir_, 1);
    ASSERT_NE(other_->port(0), 0u);
    ASSERT_NO_FATAL_FAILURE(connect(2, *other_, 0));
    other_officer_ = start();
    ASSERT_EQ(login(other_officer_, QD_CRYPTO_PRE_OFFICER, "admin", "quillfen"), 0u);
    Bytes pw = encrypt_password(pek_[2], "officer-pass-1", other_officer_.session, other_officer_.nonce);
    ASSERT_EQ(Vqx2ChangeUserPswd(other_officer_.session, QD_CRYPTO_PRE_OFFICER, "admin", 5, pw.data(),
                                 static_cast<uint32_t>(pw.size()), nullptr, nullptr), 0u);
    // Tests start on node 0, as the setup above leaves slot 2 current.
    use(0);
  }
  // The second simulator is stopped after the base teardown, so that whatever the base still
  // closes on slot 2 has its peer. gtest also calls this when SetUp failed early; resetting an
  // empty pointer does nothing.
  void TearDown() override {
    SimReplication::TearDown();
    other_.reset();
  }
  // A clone step on the current node with the previous step's output.
  Bytes step(uint32_t (*fn)(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*), uint32_t session,
             const Bytes& in, uint32_t expect = 0) {
    Bytes out(1024);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(fn(session, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len), expect);
    // The expected result decides the size: an expected refusal gives an empty buffer, since the
    // length then describes no output.
    out.resize(expect == 0 ? len : 0);
    return out;
  }
  // Certificate authentication of the other simulator (source, slot 2) and node 0 (target), each
  // showing the firmware certificate both hold.
  void certauth() {
    // Both sides present this same chain, so one read serves the source and the target.
    std::ifstream in(std::string(ORV_TEST_PKI_DIR) + "/firmware.crt", std::ios::binary);
    const Bytes chain{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto chain_len = static_cast<uint32_t>(chain.size());
    Bytes source_blob(4096);
    uint32_t source_len = 4096;
    // Source random, validation on the target, validation on the source: the source's blob.
    const auto validate_both = [&] {
      uint8_t source_random[64] = {}, target_random[64] = {};
      Bytes target_blob(4096);
      uint32_t target_len = 4096;
      // The previous run overwrote the length with the size of its blob, so it is set back to the
      // full capacity before the second run.
      source_len = 4096;
      use(2);
      ASSERT_EQ(Vqx2GetSourceRandom(other_officer_.session, 0, source_random), 0u);
      use(0);
      // The target goes first and has no peer blob yet, hence the null pointer and zero length. It
      // answers the source's random with a random and a blob of its own.
      ASSERT_EQ(Vqx2ValidateCert(officer().session, 0, chain.data(), chain_len, source_random, nullptr, 0,
                                 target_random, target_blob.data(), &target_len), 0u);
      use(2);
      // The source checks the target's random and blob. It has no further random to hand out, and
      // its blob is what the target needs to finish the exchange.
      ASSERT_EQ(Vqx2ValidateCert(other_officer_.session, 0, chain.data(), chain_len, target_random,
                                 target_blob.data(), target_len, nullptr, source_blob.data(), &source_len), 0u);
      // The target's key exchange follows each run, so node 0 is left current.
      use(0);
    };
    ASSERT_NO_FATAL_FAILURE(validate_both());
    // Cut to the written length so that back() is the last byte of the blob and not unused buffer.
    Bytes tampered(source_blob.begin(), source_blob.begin() + source_len);
    tampered.back() ^= 1;
    EXPECT_EQ(Vqx2TargetKeyExchange(officer().session, 0, tampered.data(), source_len), 0xEFu) << "signature checked";
    // The refused blob ended the exchange on the target: it starts again.
    ASSERT_NO_FATAL_FAILURE(validate_both());
    ASSERT_EQ(Vqx2TargetKeyExchange(officer().session, 0, source_blob.data(), source_len), 0u);
  }
  // Declared before the simulator that uses it, so it is destroyed later.
  TempDir other_dir_;
  std::unique_ptr<SimNode> other_;
  Login other_officer_;
};

TEST_F(SimReplication, KeyBackupFromNodeZeroRestoresOnNodeOne) {
  use(0);
  Bytes value(24);
  RAND_bytes(value.data(), 24);
  uint64_t h = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, value, &h, {rec(OBJ_ATTR_EXTRACTABLE, "1")}), 0u);
  Bytes blob(8192);
  uint32_t len = static_cast<uint32_t>(blob.size());
  // The same length variable is used for the officer's call, so the refused request must leave it
  // usable as a capacity.
  EXPECT_EQ(Vqx2BackupKey(alice().session, 0, h, blob.data(), &len), 0xA1u) << "an officer's request";
  ASSERT_EQ(Vqx2BackupKey(officer().session, 0, h, blob.data(), &len), 0u);
  blob.resize(len);
  use(1);
  uint64_t restored = 0;
  // The argument before the blob is the replace flag: with 0 a handle already held is refused,
  // with 1 its key is replaced, as the two calls further down show.
  ASSERT_EQ(Vqx2RestoreKey(officer().session, 0, 0, blob.data(), len, &restored), 0u);
  EXPECT_EQ(restored, h);
  EXPECT_EQ(export_key(h), value);
  EXPECT_EQ(Vqx2RestoreKey(officer().session, 0, 0, blob.data(), len, &restored), kInvalidInput) << "already held";
  EXPECT_EQ(Vqx2RestoreKey(officer().session, 0, 1, blob.data(), len, &restored), 0u) << "replaced";
  // Altered only after the good restores. The replace flag stays at 1, so the refusal comes from
  // the changed byte and not from the handle being held.
  blob[len / 2] ^= 1;
  EXPECT_EQ(Vqx2RestoreKey(officer().session, 0, 1, blob.data(), len, &restored), kInvalidInput);
}

TEST_F(SimReplication, UsersBackedUpPageByPageAndRestoredThirtyPerRequest) {
  use(0);
  for (int i = 0; i < 45; ++i) {
    const std::string name = "user" + std::to_string(i);
    // Encrypted for node 0, with the key, session and nonce of the officer's login there.
    Bytes pw = encrypt_password(pek_[0], "user-pass-" + std::to_string(i), officer().session, officer_[0].nonce);
    ASSERT_EQ(Vqx2CreateUser(officer().session, QD_CRYPTO_USER, name.c_str(), static_cast<uint32_t>(name.size()),
                             pw.data(), static_cast<uint32_t>(pw.size())), 0u) << name;
  }
  ASSERT_EQ(Vqx2BackupBegin(officer().session, 0, 0, 0, 0, 1), 0u);
  // Pages of at most ten records, each call from the index the last one returned.
  Bytes records_all;
  uint32_t index = 0, record = 0, users = 0, pages = 0;
  // A limit on the number of calls, so that a node that never reports the last page cannot keep
  // the test running.
  for (int page = 0; page < 20; ++page) {
    Bytes buf(1200);
    // The length goes in as the page capacity and comes back as the size of one record, so a page
    // holds count * len bytes. Ten records of 120 bytes would exactly fill the 1200.
    uint32_t len = static_cast<uint32_t>(buf.size()), count = 0;
    const uint32_t rc = Vqx2BackupUsersFromIndex(officer().session, 0, &index, buf.data(), &len, &count, QD_CRYPTO_USER);
    // RET_RESULT_SIZE means that more users follow; 0 marks the last page and ends the loop.
    ASSERT_TRUE(rc == 0 || rc == RET_RESULT_SIZE) << std::hex << rc;
    // Checked before the copy below, which would otherwise read past the buffer.
    ASSERT_LE(count * len, buf.size());
    ++pages;
    record = len;
    records_all.insert(records_all.end(), buf.begin(), buf.begin() + count * len);
    users += count;
    if (rc == 0) break;
  }
  EXPECT_EQ(users, 46u) << "alice and the 45 users";
  // At ten records a page 46 users take five pages (10, 10, 10, 10 and 6); the check asks for at
  // least four.
  EXPECT_GE(pages, 4u);
  EXPECT_EQ(Vqx2BackupEnd(officer().session, 0, 0), 0u);

  use(1);
  // Thirty records per request; the request states what is left.
  uint32_t done = 0;
  // With 46 users the first request states 46 and moves done to 30, the second states 16 and moves
  // it to 46, and the loop ends.
  for (int request = 0; request < 5 && done < users; ++request) {
    uint32_t added = 0;
    ASSERT_EQ(Vqx2RestoreUsersFromIndex(officer().session, 0, records_all.data() + done * record, record, &added,
                                        users - done, QD_CRYPTO_USER), 0u);
    done += std::min(users - done, 30u);
  }
  EXPECT_EQ(done, users);
  // A request with no users left has a result of its own and does not count as success.
  EXPECT_EQ(Vqx2RestoreUsers(officer().session, 0, records_all.data(), record, 0, QD_CRYPTO_USER),
            uint32_t{RET_NO_USERS_TO_RESTORE});
  // A restored user logs in on node 1 with its own password.
  Login l = start();
  EXPECT_EQ(login(l, QD_CRYPTO_USER, "user44", "user-pass-44"), 0u);
  Login wrong = start();
  // The password belongs to user44, so this shows that the restored records keep each user's own
  // password.
  EXPECT_NE(login(wrong, QD_CRYPTO_USER, "user43", "user-pass-44"), 0u);
}

TEST_F(SimReplication, RotatedMaskingKeyRefusesOldBlobs) {
  use(0);
  uint64_t h = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, Bytes(16, 1), &h), 0u);
  const Bytes blob = extract(h);
  use(1);
  // Only node 1 gets a new masking key; the blob taken from node 0 is still sealed under the
  // earlier one.
  ASSERT_EQ(Vqx2RotateMaskingKey(officer().session), 0u);
  uint64_t at = 0;
  EXPECT_EQ(Vqx2InsertMaskedObject(alice().session, &at, blob.data(), static_cast<uint32_t>(blob.size()), 0),
            kInvalidInput);
  use(0);
  uint64_t back = 0;
  // The temporary blob lives until the end of the whole call, so its pointer stays valid. The
  // length is that of the first blob, which relies on two extractions of one key having the same
  // size.
  ASSERT_EQ(Vqx2InsertMaskedObject(alice().session, &back, extract(h).data(), static_cast<uint32_t>(blob.size()), 0),
            kInvalidInput) << "node 0 still holds it";
}

// The same masked object and the same key backup are tried before and after each transfer. The
// clone has to open the first and the key exchange the second, which shows that the two keys move
// separately.
TEST_F(SimTwoClusters, CloneGivesTheTargetTheSourceMaskingKeyAndKeyExchangeItsBackupKey) {
  // A key of the other simulator, masked and backed up there.
  use(2);
  uint64_t h = 0;
  ASSERT_EQ(Vqx2GenerateSymmetricKey3(other_officer_.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr,
                                      0, nullptr, 0, 1, 1, &h, nullptr, nullptr), 0u);
  Bytes blob(8192);
  uint32_t blob_len = static_cast<uint32_t>(blob.size());
  ASSERT_EQ(Vqx2ExtractMaskedObject(other_officer_.session, h, 0, blob.data(), &blob_len), 0u);
  blob.resize(blob_len);
  Bytes backup(8192);
  uint32_t backup_len = static_cast<uint32_t>(backup.size());
  ASSERT_EQ(Vqx2BackupKey(other_officer_.session, 0, h, backup.data(), &backup_len), 0u);
  backup.resize(backup_len);
  use(0);
  uint64_t at = 0;
  // The refusal before cloning is the baseline: this very blob is accepted at the end of the
  // clone.
  ASSERT_EQ(Vqx2InsertMaskedObject(officer().session, &at, blob.data(), blob_len, 0), kInvalidInput);

  // Cloning needs the certificate authentication of the two nodes first.
  use(2);
  Bytes early(256);
  uint32_t early_len = static_cast<uint32_t>(early.size());
  EXPECT_EQ(Vqx2CloneSourceInit(other_officer_.session, early.data(), &early_len), 0xF0u);
  // This leaves node 0 current, so the source steps that follow must switch back to slot 2.
  ASSERT_NO_FATAL_FAILURE(certauth());
  // A stage before its initialisation is refused.
  use(2);
  (void)step(Vqx2CloneSourceStage1, other_officer_.session, Bytes{'C', 'L', 'N', '2'}, 0x119);
  // Source (the other simulator) and target (node 0), in order.
  Bytes out(256);
  uint32_t len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(Vqx2CloneSourceInit(other_officer_.session, out.data(), &len), 0u);
  const Bytes source_init(out.begin(), out.begin() + len);
  use(0);
  const Bytes target_init = step(Vqx2CloneTargetInit, officer().session, source_init);
  (void)step(Vqx2CloneTargetStage1, officer().session, target_init, 0x119) ;  // out of order
  // The out-of-order stage was refused, so the target is initialised again and the source
  // continues with this new answer, not the first one.
  const Bytes target_init2 = step(Vqx2CloneTargetInit, officer().session, source_init);
  use(2);
  const Bytes source_stage = step(Vqx2CloneSourceStage1, other_officer_.session, target_init2);
  Bytes tampered = source_stage;
  // One changed bit in the last byte is enough for the target to refuse the stage.
  tampered[tampered.size() - 1] ^= 1;
  use(0);
  (void)step(Vqx2CloneTargetStage1, officer().session, tampered, 0x119);
  // The failed step ended the exchange: it starts again.
  const Bytes again = step(Vqx2CloneTargetInit, officer().session, source_init);
  use(2);
  // The source already went through its stage in the abandoned run, so it starts afresh too. The
  // length still holds the size of the first output and serves as the capacity here, so the new
  // output must not be longer.
  ASSERT_EQ(Vqx2CloneSourceInit(other_officer_.session, out.data(), &len), 0u);
  const Bytes source_init3(out.begin(), out.begin() + len);
  use(0);
  const Bytes target_init3 = step(Vqx2CloneTargetInit, officer().session, source_init3);
  use(2);
  const Bytes source_stage3 = step(Vqx2CloneSourceStage1, other_officer_.session, target_init3);
  use(0);
  const Bytes done = step(Vqx2CloneTargetStage1, officer().session, source_stage3);
  // The last stage is the end of the exchange and has nothing to send back to the source.
  EXPECT_TRUE(done.empty());
  at = 0;
  EXPECT_EQ(Vqx2InsertMaskedObject(officer().session, &at, blob.data(), blob_len, 0), 0u) << "the same masking key";
  EXPECT_EQ(at, h);

  // The key exchange hands over the backup key: the other simulator's key backup restores here.
  uint64_t restored = 0;
  // The masking key has arrived but the backup key has not, so the backup is still refused. The
  // replace flag is 1 because the insertion above already put this handle on node 0.
  ASSERT_EQ(Vqx2RestoreKey(officer().session, 0, 1, backup.data(), backup_len, &restored), kInvalidInput);
  use(2);
  Bytes kex(512);
  uint32_t kex_len = static_cast<uint32_t>(kex.size());
  ASSERT_EQ(Vqx2SourceKeyExchange(other_officer_.session, 0, kex.data(), &kex_len), 0u);
  uint8_t slot_other[VORLIN_KBK_SLOT_INFO_SIZE] = {};
  ASSERT_EQ(Vqx2GetKBKSlotInfo(other_officer_.session, 1, 0, slot_other), 0u);
  use(0);
  ASSERT_EQ(Vqx2TargetKeyExchange(officer().session, 0, kex.data(), kex_len), 0u);
  ASSERT_EQ(Vqx2RestoreKey(officer().session, 0, 1, backup.data(), backup_len, &restored), 0u);
  EXPECT_EQ(restored, h);
  uint8_t slot_here[VORLIN_KBK_SLOT_INFO_SIZE] = {};
  ASSERT_EQ(Vqx2GetKBKSlotInfo(officer().session, 1, 0, slot_here), 0u);
  // Compares the three bytes at offsets 7, 8 and 9; the end pointer at 10 is not included.
  EXPECT_EQ(Bytes(slot_here + 7, slot_here + 10), Bytes(slot_other + 7, slot_other + 10)) << "same backup key check value";
}

TEST_F(SimReplication, BackupKeyMovesInThreeSharesAndTheTraceNeverHoldsThem) {
  use(0);
  Bytes parts(4096);
  // The first length is the capacity of the whole buffer on input and the size of the first share
  // on output; the other two are outputs only.
  uint32_t len = static_cast<uint32_t>(parts.size()), len2 = 0, len3 = 0;
  ASSERT_EQ(Vqx2ExportKBK(officer().session, parts.data(), &len, &len2, &len3, 0, 0), 0u);
  ASSERT_GT(len, 0u);
  ASSERT_GT(len2, 0u);
  ASSERT_GT(len3, 0u);
  use(1);
  // The shares lie back to back in one buffer. With shares of 100 bytes each they would start at
  // offsets 0, 100 and 200.
  EXPECT_EQ(Vqx2ImportKBK(officer().session, parts.data(), parts.data() + len, parts.data() + len + len2, len, len2,
                          len3, 0, 0), 0u);
  Bytes bad = parts;
  // Changes the fourth byte of the second share and leaves the other two intact, so one bad share
  // is enough for a refusal.
  bad[len + 3] ^= 1;
  EXPECT_EQ(Vqx2ImportKBK(officer().session, bad.data(), bad.data() + len, bad.data() + len + len2, len, len2, len3,
                          0, 0), kInvalidInput);
  EXPECT_EQ(Vqx2SetKBKPrimary(officer().session, 2), 0u);
  EXPECT_EQ(Vqx2SetKBKPrimary(officer().session, 4), uint32_t{RET_INVALID_INPUT});
  // Nonzero bytes, so that a share copied into the trace would be told apart from blanked data.
  const Bytes share = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Vqx2StoreKBKShare(officer().session, 1, 0, 2, share.data(), 8, share.data(), 8), 0u);
  uint8_t slot[VORLIN_KBK_SLOT_INFO_SIZE] = {};
  ASSERT_EQ(Vqx2GetKBKSlotInfo(officer().session, 2, 0, slot), 0u);
  EXPECT_EQ(slot[1], 2) << "primary slot";
  EXPECT_EQ(slot[3], 1) << "slot 2 holds a share";
  // Node 1 is where the shares were imported and stored, so its trace is the one that could hold
  // them.
  const json trace = node_->control({{"cmd", "trace"}, {"node", 1}});
  for (const auto& e : trace["trace"]) {
    const int op = e.value("opcode", 0);
    if ((op == QD_UNWRAP_KBK || op == QD_STORE_KBK_SHARE) && e.contains("data")) {
      const std::string d = e["data"].get<std::string>();
      // The traced data may hold nothing but the character 0: "0000" gives npos and passes, while
      // "0a00" gives position 1 and fails.
      EXPECT_EQ(d.find_first_not_of('0'), std::string::npos) << op;
    }
  }
}

}  // namespace
