// Partitions: creation, deletion, resizing, the all-partition information and the partition
// count, and partition private data (a named blob per partition, written in chunks assembled by
// offset). The partition the node is configured with always exists and cannot be deleted.
#include <algorithm>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using namespace admin_op;

constexpr uint32_t kMaxPrivateData = 1u << 20;
// The flags are separate bits, so a blob that fits in one chunk can open and finish its update
// with the value 3.
constexpr uint32_t kChunkFirst = 1, kChunkLast = 2;

// Names are 16-byte fields. Data too short to hold the whole field gives an empty name instead of
// a read past the end, and create_partition refuses an empty name.
std::string name_at(const std::vector<uint8_t>& d, size_t at) {
  if (d.size() < at + 16) return {};
  return text_field(std::span<const uint8_t>(d.data() + at, 16));
}

Reply create_partition(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  // The fields end at byte 69, but the full 72-byte record is required. The fixed offsets below
  // rely on this test.
  if (c.data.size() < 72) return status_only(rc::kInvalidInput);
  AdminState& a = AdminState::of(st);
  Partition p;
  p.name = name_at(c.data, 20);
  if (p.name.empty()) return status_only(rc::kInvalidInput);
  // The name is checked before the number of partitions, so a repeated name is reported as
  // existing even when the table is full.
  if (a.partition(p.name)) return status_only(admin_rc::kPartitionExists);
  if (a.partitions.size() >= kMaxPartitions) return status_only(admin_rc::kMaxPartitions);
  p.size1 = be32_at(c.data, 36);
  p.size2 = be32_at(c.data, 40);
  p.size3 = be32_at(c.data, 44);
  p.flags = be32_at(c.data, 48);
  p.name2 = name_at(c.data, 52);
  p.option = c.data[68];
  p.selector = c.data[69];
  a.partitions.push_back(std::move(p));
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 16, 16);
  // The reply gives the index of the new partition, which is the last one. Deleting an earlier
  // partition moves the later ones down by one.
  orv::WireWriter(out).u32be(static_cast<uint32_t>(a.partitions.size() - 1)).zeros(12);
  return Reply{rc::kOk, std::move(out)};
}

Reply delete_partition(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  AdminState& a = AdminState::of(st);
  const std::string name = name_at(c.data, 20);
  auto it = std::find_if(a.partitions.begin(), a.partitions.end(), [&](const Partition& p) { return p.name == name; });
  if (it == a.partitions.end()) return status_only(rc::kInvalidPartition);
  // The configured partition is the first entry of the list, so the code that fills the list must
  // keep it there.
  if (it == a.partitions.begin()) return status_only(admin_rc::kPartitionDelDenied);
  // Erasing the entry would release the memory without overwriting it, so the private data is
  // wiped first.
  OPENSSL_cleanse(it->private_data.data(), it->private_data.size());
  a.partitions.erase(it);
  return status_only(rc::kOk);
}

// Qualifier 0 sets a size, 1 adds to it, 2 takes from it.
bool resize(uint32_t& size, uint8_t qualifier, uint32_t amount) {
  // An amount of 0 means no change and is accepted before the qualifier is looked at. Setting a
  // size to 0 is therefore not possible here, but taking the full size away is.
  if (amount == 0) return true;
  switch (qualifier) {
    case 0: size = amount; return true;
    case 1:
      // Compares against the remaining range instead of adding first, because the sum could wrap
      // around. On failure the size is unchanged.
      if (size > UINT32_MAX - amount) return false;
      size += amount;
      return true;
    case 2:
      if (amount > size) return false;
      size -= amount;
      return true;
    default: return false;
  }
}

Reply resize_partition(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  if (c.data.size() < 60) return status_only(rc::kInvalidInput);
  Partition* p = AdminState::of(st).partition(name_at(c.data, 20));
  if (p == nullptr) return status_only(rc::kInvalidPartition);
  Partition n = *p;
  // Each size has an 8-byte record, with the qualifier in its first byte and the amount 4 bytes
  // on. The changes are tried on the copy, so if the third is refused the first two are not kept
  // either.
  if (!resize(n.size1, c.data[36], be32_at(c.data, 40)) || !resize(n.size2, c.data[44], be32_at(c.data, 48)) ||
      !resize(n.size3, c.data[52], be32_at(c.data, 56))) {
    return status_only(admin_rc::kInvalidPartitionSize);
  }
  p->size1 = n.size1;
  p->size2 = n.size2;
  p->size3 = n.size3;
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 12, 12);
  orv::WireWriter(out).u32be(p->size1).u32be(p->size2).u32be(p->size3);
  return Reply{rc::kOk, std::move(out)};
}

Reply all_partition_info(NodeState& st, const Command&, const Origin&) {
  AdminState& a = AdminState::of(st);
  // The body is 8204 bytes: 16 for four numbers, 4 for the count byte and padding, and 33 records
  // of 248 bytes (8184). Unused records are filled with zeros to keep that size.
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 8204, 8204);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(a.partitions.size())).u32be(kMaxPartitions).u32be(0).u32be(0);
  w.u8(static_cast<uint8_t>(a.partitions.size())).u8(0).u8(0).u8(0);
  for (size_t i = 0; i < 33; ++i) {
    if (i < a.partitions.size()) {
      put_partition_record(w, st, a.partitions[i], 1);
    } else {
      w.zeros(248);
    }
  }
  return Reply{rc::kOk, std::move(out)};
}

Reply partition_count(NodeState& st, const Command&, const Origin&) {
  AdminState& a = AdminState::of(st);
  // Three tables of 33 sizes take 396 bytes, then come the count byte and 33 index bytes, 430 in
  // all; the last 2 bytes stay zero. This reply does not begin with a ResponseHeader.
  std::vector<uint8_t> out(432, 0);
  orv::WireWriter w(std::span<uint8_t>(out.data(), out.size()));
  const size_t n = std::min<size_t>(a.partitions.size(), 33);
  for (size_t i = 0; i < 33; ++i) w.u32be(i < n ? a.partitions[i].size1 : 0);
  for (size_t i = 0; i < 33; ++i) w.u32be(i < n ? a.partitions[i].size2 : 0);
  for (size_t i = 0; i < 33; ++i) w.u32be(i < n ? a.partitions[i].size3 : 0);
  w.u8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < 33; ++i) w.u8(static_cast<uint8_t>(i < n ? i : 0));
  return Reply{rc::kOk, std::move(out)};
}

// Private data: chunk length at 20, total at 24, offset at 28, flags at 32, name at 36, the
// chunk's bytes after the 52-byte record. The first chunk (flag 1) opens an update of `total`
// bytes at its offset; chunks may come in any order inside it; the last (flag 2) stores the
// whole once every byte arrived.
Reply storage_update(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  if (c.data.size() < 52) return status_only(rc::kInvalidInput);
  const uint32_t len = be32_at(c.data, 20), total = be32_at(c.data, 24), offset = be32_at(c.data, 28),
                 flags = be32_at(c.data, 32);
  const std::string name = name_at(c.data, 36);
  AdminState& a = AdminState::of(st);
  Partition* p = a.partition(name);
  if (p == nullptr) return status_only(rc::kInvalidPartition);
  // The length must equal the bytes that really follow the record. The subtraction cannot wrap
  // because shorter data was refused above.
  if (len == 0 || len != c.data.size() - 52 || total == 0 || total > kMaxPrivateData)
    return status_only(rc::kInvalidInput);
  if (flags & kChunkFirst) {
    // The partition's private data is at most kMaxPrivateData bytes, wherever an update starts.
    if (uint64_t{offset} + total > kMaxPrivateData) return status_only(rc::kInvalidInput);
    PendingData d;
    d.base = offset;
    d.total = total;
    d.bytes.assign(total, 0);
    d.have.assign(total, false);
    // A new first chunk replaces an unfinished update of the same partition, and the bytes
    // collected so far are lost.
    a.pending_data[name] = std::move(d);
  }
  auto it = a.pending_data.find(name);
  if (it == a.pending_data.end()) return status_only(rc::kInvalidInput);
  PendingData& d = it->second;
  // Offsets count from the start of the private data, not of the update. With base 100 and total
  // 50, 10 bytes at 140 just fit, and 11 are refused. The base test must come first so the
  // subtraction cannot wrap. A bad chunk drops the whole update.
  if (offset < d.base || uint64_t{offset} - d.base + len > d.total || total != d.total) {
    a.pending_data.erase(it);
    return status_only(rc::kInvalidInput);
  }
  const size_t at = offset - d.base;
  std::copy(c.data.begin() + 52, c.data.end(), d.bytes.begin() + static_cast<long>(at));
  for (size_t i = at; i < at + len; ++i) {
    // `filled` counts distinct bytes, so a chunk sent twice overwrites its bytes but does not hide
    // a gap elsewhere.
    if (!d.have[i]) ++d.filled;
    d.have[i] = true;
  }
  if (flags & kChunkLast) {
    // The chunk with the last flag must arrive after all others: if bytes are still missing, the
    // update is dropped and has to start again.
    if (d.filled != d.total) {
      a.pending_data.erase(it);
      return status_only(rc::kInvalidInput);
    }
    // The stored data only grows here. Bytes outside the update keep their values, and a gap
    // between the old end and the new base is filled with zeros.
    if (p->private_data.size() < uint64_t{d.base} + d.total) p->private_data.resize(uint64_t{d.base} + d.total);
    std::copy(d.bytes.begin(), d.bytes.end(), p->private_data.begin() + d.base);
    a.pending_data.erase(it);
  }
  return status_only(rc::kOk);
}

// Wanted length at 20, offset at 24, name at 28: the ResponseHeader (ulBufferSize = bytes
// returned), then the bytes.
Reply storage_get(NodeState& st, const Command& c, const Origin&) {
  // Reading needs only a valid caller, while updating and deleting go through officer_of.
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  if (c.data.size() < 44) return status_only(rc::kInvalidInput);
  const uint32_t want = be32_at(c.data, 20), offset = be32_at(c.data, 24);
  const Partition* p = AdminState::of(st).partition(name_at(c.data, 28));
  if (p == nullptr) return status_only(rc::kInvalidPartition);
  // An offset past the end is clamped, so the answer is kOk with no bytes.
  const size_t start = std::min<size_t>(offset, p->private_data.size());
  const size_t have = p->private_data.size() - start;
  const size_t room = c.rlen > 16 ? c.rlen - 16 : 0;
  // With 1000 bytes stored, offset 900, 200 wanted and rlen 66, `have` is 100 and `room` is 50, so
  // 50 bytes are returned. The status is kOk even when the answer is cut short.
  const size_t n = std::min<size_t>({want, have, room});
  std::vector<uint8_t> out = response_header(rc::kOk, 0, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  out.insert(out.end(), p->private_data.begin() + static_cast<long>(start),
             p->private_data.begin() + static_cast<long>(start + n));
  return Reply{rc::kOk, std::move(out)};
}

Reply storage_delete(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  Partition* p = AdminState::of(st).partition(name_at(c.data, 20));
  if (p == nullptr) return status_only(rc::kInvalidPartition);
  // The bytes are wiped before clear(), which only sets the size to 0. The partition itself stays.
  OPENSSL_cleanse(p->private_data.data(), p->private_data.size());
  p->private_data.clear();
  return status_only(rc::kOk);
}

}  // namespace

// Only the storage read has the fourth field set; it is also the only handler here that reads
// c.rlen.
void register_partitions_commands(CommandTable& t) {
  t.add({kCreatePartition, "create partition", create_partition});
  t.add({kDeletePartition, "delete partition", delete_partition});
  t.add({kResizePartition, "resize partition", resize_partition});
  t.add({kAllPartitionInfo, "all partition info", all_partition_info});
  t.add({kGetPartitionCount, "partition count", partition_count});
  t.add({kStorageUpdate, "partition storage update", storage_update});
  t.add({kStorageGet, "partition storage get", storage_get, true});
  t.add({kStorageDelete, "partition storage delete", storage_delete});
}

}  // namespace hsm_sim
