// Firmware, bootloader and secure-machine updates, the firmware-update permission and signing key,
// the partition audit log, core dumps, boot error logs, the health record, the diagnostic dump
// and the diagnostic information.
#include "vorlin/vorlin_firmware.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "vorlin_admin_internal.h"
#include "diag.h"

using namespace vorlin::detail;

namespace {

// Shared by Vqx2GetCoreFlag and Vqx2ResetCoreFlag. The operation is the same for both, and the
// first word of the record they pass tells a read (0) from a write (1).
constexpr uint32_t kCoreFlagOperation = 0xC008C00Au;
// Goes into command_type for Vqx2DumpItFetch, which sends opcode 0, so the class rather than the
// opcode identifies that request.
constexpr uint16_t kDiagClass = 8;

// unique_ptr does not call its deleter for a null pointer, so fclose is not reached when an open
// failed.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// A null path yields the same empty File as a failed fopen, so callers need a single test.
// Vqx2DumpIt relies on this instead of checking its path itself.
File open_file(const char* path, const char* mode) { return File(path ? std::fopen(path, mode) : nullptr); }

// Builds and sends the begin, chunk and end commands of the firmware family. The meaning of w20
// and w24 depends on the opcode: begin puts the image size in w24, a chunk puts its own length
// there, and end uses the pair for the two trailer lengths. len1 and len2 count towards the total
// even when their pointer is null, so callers must pass 0 for a part they leave out.
uint32_t update_request(uint16_t opcode, uint32_t handle, uint32_t flags, uint32_t w20, uint32_t w24,
                        const uint8_t* data1 = nullptr, uint32_t len1 = 0, const uint8_t* data2 = nullptr,
                        uint32_t len2 = 0) {
  // Summed in 64 bits because a len1 near 0xFFFFFFFF would wrap a 32-bit sum to a small number and
  // slip past the limit below.
  const uint64_t total = uint64_t{FW_UPDATE_REQUEST_SIZE} + len1 + len2;
  if (total > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[FW_UPDATE_REQUEST_SIZE];
  cmd_header(cmd, masked(handle), flags);
  // The words after the 20-byte header are cleared first, so bytes not set below go out as zero
  // and not as leftover stack content.
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  put_be32(cmd + 20, w20);
  put_be32(cmd + 24, w24);
  uint8_t reply[kStdResponse] = {};
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  if (data1) r.in(data1, len1);
  if (data2) r.in(data2, len2);
  r.data_len(static_cast<uint32_t>(total));
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return full_chain(r.send(nullptr), r, reply);
}

// Counterpart of update_request for secure-machine applications, with one optional data part. b21
// is nonzero only for the end command's option, w24 carries the image or chunk size, and w28
// carries the header length at the end.
uint32_t smapp_request(uint16_t opcode, uint32_t handle, uint8_t b21, uint32_t w24, uint32_t w28,
                       const uint8_t* data = nullptr, uint32_t len = 0) {
  const uint64_t total = uint64_t{SMAPP_REQUEST_SIZE} + len;
  if (total > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[SMAPP_REQUEST_SIZE];
  cmd_header(cmd, masked(handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  cmd[21] = b21;
  put_be32(cmd + 24, w24);
  put_be32(cmd + 28, w28);
  uint8_t reply[SMAPP_REPLY_SIZE] = {};
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  if (data) r.in(data, len);
  r.data_len(static_cast<uint32_t>(total));
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return full_chain(r.send(nullptr), r, reply);
}

// Reads up to `cap` bytes of a trailer or header file; the count must be `want`.
uint32_t read_exact(FILE* f, std::vector<uint8_t>& buf, uint32_t cap, uint32_t want) {
  buf.assign(cap, 0);
  const size_t n = std::fread(buf.data(), 1, cap, f);
  if (std::ferror(f) || n != want) return ERR_READ_INPUT_FILE;
  buf.resize(n);
  return 0;
}

// The image loop shared by the firmware and bootloader drivers.
uint32_t send_image(uint32_t handle, FILE* image, uint32_t flags) {
  // The buffer is allocated once and reused for each block, so the chunk call must be done with
  // the data before the next read overwrites it.
  std::vector<uint8_t> chunk(FW_UPDATE_CHUNK);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), image);
    // Tested before sending, so a block cut short by a read error is not passed to the HSM as if
    // it were the end of the image.
    if (std::ferror(image)) return ERR_READ_INPUT_FILE;
    // Reached when the image length is an exact multiple of the chunk size, or when the file is
    // empty. An empty file therefore sends no chunk and still counts as success here.
    if (n == 0) return 0;
    if (const uint32_t rc = Vqx2FirmwareUpdateChunk2(handle, chunk.data(), static_cast<uint32_t>(n), flags))
      return rc;
    // A short block at end of file is the last one, which saves another read. An image of two full
    // chunks plus one byte goes out as full, full, 1 and stops here.
    if (n < chunk.size() && std::feof(image)) return 0;
  }
}

// Owns the open files of one update, so an early return from a driver closes whatever was opened.
// An empty trailer2 means that no second trailer was requested.
struct UpdateFiles {
  File image, trailer, trailer2;
};

// Opens all the inputs before the driver sends its begin command, so a missing file is reported
// without an update having been started on the HSM.
uint32_t open_update(const char* image_path, const char* trailer_path, const char* trailer2_path, UpdateFiles& f) {
  if (image_path == nullptr || trailer_path == nullptr) return ERR_INVALID_INPUT;
  f.image = open_file(image_path, "rb");
  if (!f.image) return ERR_OPEN_FILE;
  f.trailer = open_file(trailer_path, "rb");
  if (!f.trailer) return ERR_OPEN_FILE;
  if (trailer2_path) {
    f.trailer2 = open_file(trailer2_path, "rb");
    if (!f.trailer2) return ERR_OPEN_FILE;
  }
  return 0;
}

// Each trailer file must yield exactly the length the caller announced. t2 stays empty when there
// is no second trailer, and callers test f.trailer2, not t2, to decide whether to pass it on.
uint32_t read_trailers(UpdateFiles& f, uint32_t trailer_len, uint32_t trailer2_len, std::vector<uint8_t>& t1,
                       std::vector<uint8_t>& t2) {
  if (const uint32_t rc = read_exact(f.trailer.get(), t1, FW_TRAILER_MAX, trailer_len)) return rc;
  if (f.trailer2) return read_exact(f.trailer2.get(), t2, FW_TRAILER_MAX, trailer2_len);
  return 0;
}

// Shared by the read and delete calls for core dumps. reply must be at least CORE_DUMP_REPLY_SIZE
// bytes. received is filled in whether or not the request succeeded, so it means something only
// together with a return code of 0.
uint32_t core_dump_request(uint16_t opcode, uint32_t handle, const uint8_t* cmd, uint32_t cmd_len, uint32_t selector,
                           uint8_t* reply, uint32_t* received) {
  // The reply's size words are preset in host order, as the driver interface expects.
  std::memset(reply, 0, CORE_DUMP_REPLY_SIZE);
  const uint32_t total = CORE_DUMP_REPLY_SIZE, buffer = CORE_DUMP_MAX;
  std::memcpy(reply + 8, &total, 4);
  std::memcpy(reply + 12, &buffer, 4);
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  // Deleting sends no command bytes at all. The selector then travels only in param2, whereas a
  // read also carries it in the command.
  if (cmd_len) r.in(cmd, cmd_len);
  r.desc().dlen = r.desc().param1 = static_cast<uint16_t>(cmd_len);
  r.out(reply, CORE_DUMP_REPLY_SIZE);
  // 20 is the size of the reply's head: the dump length sits at offset 16 and the data starts at
  // offset 20, as Vqx2GetCoreDump reads them.
  r.desc().out_used[0] = 20;
  r.desc().param2 = static_cast<uint16_t>(selector);
  r.desc().rlen = CORE_DUMP_REPLY_SIZE;
  const uint32_t rc = full_chain(r.send(nullptr), r, reply);
  *received = r.desc().outsize[0];
  return rc;
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------------------------------------
// Firmware, bootloader and secure-machine updates

uint32_t Vqx2FirmwareUpdateBeginCommon(uint32_t handle, uint32_t size, uint32_t flags) {
  return update_request(QD_FW_UPDATE_BEGIN, handle, flags, 0, size);
}
// The bootloader flag is added at the begin step only. Vqx2BootloaderUpdateCommon sends its chunks
// and end through the plain firmware calls without it.
uint32_t Vqx2BootloaderUpdateBeginCommon(uint32_t handle, uint32_t size, uint32_t flags) {
  return update_request(QD_FW_UPDATE_BEGIN, handle, flags | FW_UPDATE_FLAG_BOOTLOADER, 0, size);
}
uint32_t Vqx2FirmwareUpdateBegin(uint32_t handle, uint32_t size) { return Vqx2FirmwareUpdateBeginCommon(handle, size, 0); }
uint32_t Vqx2FirmwareUpdateBegin2(uint32_t handle, uint32_t size, uint32_t flags) {
  return Vqx2FirmwareUpdateBeginCommon(handle, size, flags);
}
// Unlike the bootloader, a secure-machine update carries its flag in the begin, chunk and end
// calls alike, so a caller should use this family for all three steps.
uint32_t Vqx2SecureMachineUpdateBegin(uint32_t handle, uint32_t size, uint32_t flags) {
  return Vqx2FirmwareUpdateBeginCommon(handle, size, flags | FW_UPDATE_FLAG_SECURE_MACHINE);
}
uint32_t Vqx2BootloaderUpdateBegin(uint32_t handle, uint32_t size) {
  return Vqx2BootloaderUpdateBeginCommon(handle, size, 0);
}
uint32_t Vqx2BootloaderUpdateBegin2(uint32_t handle, uint32_t size, uint32_t flags) {
  return Vqx2BootloaderUpdateBeginCommon(handle, size, flags);
}

// Sends one piece of the image. The length appears both in the command and as the size of the
// attached data, and no offset is sent, so pieces must be passed in image order.
uint32_t Vqx2FirmwareUpdateChunkCommon(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t flags) {
  if (data == nullptr) return ERR_INVALID_INPUT;
  // The whole request must fit the HSM's 8192-byte buffer; the sum is taken without wrapping.
  if (uint64_t{len} + FW_UPDATE_REQUEST_SIZE > FW_MAX_REQUEST) return ERR_BUFFER_TOO_BIG;
  return update_request(QD_FW_UPDATE, handle, flags, 0, len, data, len);
}
uint32_t Vqx2FirmwareUpdateChunk(uint32_t handle, const uint8_t* data, uint32_t len) {
  return Vqx2FirmwareUpdateChunkCommon(handle, data, len, 0);
}
uint32_t Vqx2FirmwareUpdateChunk2(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t flags) {
  return Vqx2FirmwareUpdateChunkCommon(handle, data, len, flags);
}
uint32_t Vqx2SecureMachineUpdateChunk(uint32_t handle, const uint8_t* data, uint32_t len, uint32_t flags) {
  return Vqx2FirmwareUpdateChunkCommon(handle, data, len, flags | FW_UPDATE_FLAG_SECURE_MACHINE);
}

// Closes an update by sending one or two trailers behind the command. A null trailer2 adds nothing
// to the request size whatever its length says, although the length word in the command still
// holds the value given.
uint32_t FirmwareUpdateEndCommon(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags,
                                 const uint8_t* trailer2, uint32_t trailer2_len) {
  if (trailer == nullptr) return ERR_INVALID_INPUT;
  return update_request(QD_FW_UPDATE_END, handle, flags, trailer_len, trailer2_len, trailer, trailer_len, trailer2,
                        trailer2 ? trailer2_len : 0);
}
uint32_t Vqx2FirmwareUpdateEnd(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags) {
  return FirmwareUpdateEndCommon(handle, trailer, trailer_len, flags, nullptr, 0);
}
uint32_t Vqx2FirmwareUpdateEnd2(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags,
                                const uint8_t* trailer2, uint32_t trailer2_len) {
  return FirmwareUpdateEndCommon(handle, trailer, trailer_len, flags, trailer2, trailer2_len);
}
uint32_t Vqx2SecureMachineUpdateEnd(uint32_t handle, const uint8_t* trailer, uint32_t trailer_len, uint32_t flags,
                                    const uint8_t* trailer2, uint32_t trailer2_len) {
  return FirmwareUpdateEndCommon(handle, trailer, trailer_len, flags | FW_UPDATE_FLAG_SECURE_MACHINE, trailer2,
                                 trailer2_len);
}

// Runs a whole update: open the files, begin, send the image, read the trailers, end. The first
// failure is returned at once and no abort command is sent. size is the caller's figure and is not
// compared with the file's length.
uint32_t Vqx2FirmwareUpdateCommon(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                                  uint32_t trailer_len, uint32_t flag, const char* trailer2_path,
                                  uint32_t trailer2_len) {
  UpdateFiles f;
  if (const uint32_t rc = open_update(image_path, trailer_path, trailer2_path, f)) return rc;
  // Any nonzero flag becomes the single EXTRA bit; its value is not passed through. The second bit
  // follows the presence of a path, so it agrees with whether a second trailer is sent. The same
  // flags go to all three steps.
  const uint32_t flags = (flag ? FW_UPDATE_FLAG_EXTRA : 0u) | (trailer2_path ? FW_UPDATE_FLAG_TRAILER2 : 0u);
  if (const uint32_t rc = Vqx2FirmwareUpdateBegin2(handle, size, flags)) return rc;
  if (const uint32_t rc = send_image(handle, f.image.get(), flags)) return rc;
  std::vector<uint8_t> t1, t2;
  if (const uint32_t rc = read_trailers(f, trailer_len, trailer2_len, t1, t2)) return rc;
  const uint32_t rc = Vqx2FirmwareUpdateEnd2(handle, t1.data(), trailer_len, flags, f.trailer2 ? t2.data() : nullptr,
                                             trailer2_len);
  // RET_ZEROIZE counts as success for the end step only. From begin or a chunk the same code has
  // already been returned as a failure above.
  return rc == RET_ZEROIZE ? 0 : rc;
}

uint32_t Vqx2FirmwareUpdate(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                            uint32_t trailer_len) {
  return Vqx2FirmwareUpdateCommon(handle, image_path, size, trailer_path, trailer_len, 0, nullptr, 0);
}
uint32_t Vqx2FirmwareUpdate2(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                             uint32_t trailer_len, uint32_t flag) {
  return Vqx2FirmwareUpdateCommon(handle, image_path, size, trailer_path, trailer_len, flag, nullptr, 0);
}
uint32_t Vqx2FirmwareUpdateNew(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                               uint32_t trailer_len, uint32_t flag) {
  return Vqx2FirmwareUpdateCommon(handle, image_path, size, trailer_path, trailer_len, flag, nullptr, 0);
}
uint32_t Vqx2FirmwareUpdate3(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                             uint32_t trailer_len, uint32_t flag, const char* trailer2_path, uint32_t trailer2_len) {
  return Vqx2FirmwareUpdateCommon(handle, image_path, size, trailer_path, trailer_len, flag, trailer2_path,
                                  trailer2_len);
}

// Follows the same steps as Vqx2FirmwareUpdateCommon, but has no EXTRA option and returns the end
// command's code unchanged, RET_ZEROIZE included.
uint32_t Vqx2BootloaderUpdateCommon(uint32_t handle, const char* image_path, uint32_t size,
                                    const char* trailer_path, uint32_t trailer_len, const char* trailer2_path,
                                    uint32_t trailer2_len) {
  UpdateFiles f;
  if (const uint32_t rc = open_update(image_path, trailer_path, trailer2_path, f)) return rc;
  const uint32_t flags = trailer2_path ? FW_UPDATE_FLAG_TRAILER2 : 0u;
  if (const uint32_t rc = Vqx2BootloaderUpdateBegin2(handle, size, flags)) return rc;
  if (const uint32_t rc = send_image(handle, f.image.get(), flags)) return rc;
  std::vector<uint8_t> t1, t2;
  if (const uint32_t rc = read_trailers(f, trailer_len, trailer2_len, t1, t2)) return rc;
  return Vqx2FirmwareUpdateEnd2(handle, t1.data(), trailer_len, flags, f.trailer2 ? t2.data() : nullptr,
                                trailer2_len);
}
uint32_t Vqx2BootloaderUpdate(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                              uint32_t trailer_len) {
  return Vqx2BootloaderUpdateCommon(handle, image_path, size, trailer_path, trailer_len, nullptr, 0);
}
uint32_t Vqx2BootloaderUpdate2(uint32_t handle, const char* image_path, uint32_t size, const char* trailer_path,
                               uint32_t trailer_len, const char* trailer2_path, uint32_t trailer2_len) {
  return Vqx2BootloaderUpdateCommon(handle, image_path, size, trailer_path, trailer_len, trailer2_path,
                                    trailer2_len);
}

// ------------------------------------------------------------------------------------------------
// Secure-machine applications and images

uint32_t Vqx2SmAppUpdateBegin(uint32_t handle, uint32_t size) {
  return smapp_request(QD_SMAPP_UPDATE_BEGIN, handle, 0, size, 0);
}
// The limit covers command and data together, so the largest chunk is FW_MAX_REQUEST less
// SMAPP_REQUEST_SIZE. The sum is widened to 64 bits to keep a huge len from wrapping.
uint32_t Vqx2SmAppUpdateChunk(uint32_t handle, const uint8_t* data, uint32_t len) {
  if (data == nullptr) return ERR_INVALID_INPUT;
  if (uint64_t{len} + SMAPP_REQUEST_SIZE > FW_MAX_REQUEST) return ERR_BUFFER_TOO_BIG;
  return smapp_request(QD_SMAPP_UPDATE, handle, 0, len, 0, data, len);
}
// The header may be left out by passing null with length 0; null with a nonzero length is refused,
// because the size sent would then count bytes that are not attached.
uint32_t Vqx2SmAppUpdateEnd(uint32_t handle, const uint8_t* header, uint32_t header_len, uint8_t option) {
  if (header == nullptr && header_len != 0) return ERR_INVALID_INPUT;
  return smapp_request(QD_SMAPP_UPDATE_END, handle, option, 0, header_len, header, header_len);
}

// Runs a secure-machine application update from the two files named in a. The steps are begin,
// chunks, end, and the first failure is returned without any command to undo the begin.
uint32_t Vqx2SmAppUpdateCommon(sm_app_update* a) {
  if (a == nullptr || a->image_path == nullptr || a->header_path == nullptr) return ERR_INVALID_INPUT;
  File image = open_file(a->image_path, "rb");
  if (!image) return ERR_OPEN_FILE;
  File header = open_file(a->header_path, "rb");
  if (!header) return ERR_OPEN_FILE;
  std::vector<uint8_t> head;
  // The header is read and its length checked before the begin command, so a wrong header file is
  // caught while nothing has been sent yet.
  if (const uint32_t rc = read_exact(header.get(), head, SMAPP_HEADER_MAX, a->header_len)) return rc;
  if (const uint32_t rc = Vqx2SmAppUpdateBegin(a->handle, a->size)) return rc;
  std::vector<uint8_t> chunk(SMAPP_UPDATE_CHUNK);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), image.get());
    if (std::ferror(image.get())) return ERR_READ_INPUT_FILE;
    if (n == 0) break;
    if (const uint32_t rc = Vqx2SmAppUpdateChunk(a->handle, chunk.data(), static_cast<uint32_t>(n))) return rc;
    if (n < chunk.size() && std::feof(image.get())) break;
  }
  // head was resized to header_len by read_exact, so pointer and length agree. Only the low 8 bits
  // of option fit the one-byte field of the command.
  return Vqx2SmAppUpdateEnd(a->handle, head.data(), a->header_len, static_cast<uint8_t>(a->option));
}
uint32_t Vqx2SmAppUpdate(sm_app_update* a) { return Vqx2SmAppUpdateCommon(a); }

uint32_t Vqx2SmImageDelete(uint32_t handle) {
  uint8_t cmd[32];
  cmd_header(cmd, masked(handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  return record_request(QD_SM_IMAGE_DELETE, handle, cmd, sizeof cmd, false);
}

// Registers no reply buffer, so the result is judged by transport_chain alone, without a reply to
// examine as full_chain has.
uint32_t Vqx2SmAppDelete(uint32_t handle) {
  uint8_t cmd[32];
  cmd_header(cmd, masked(handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  Request r(QD_SMAPP_DELETE);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  return transport_chain(r.send(nullptr), r);
}

// ------------------------------------------------------------------------------------------------
// Firmware-update permission and signing key

namespace {
// Sends a zeroed head holding two lengths, followed by the two parts in that same order. head_len
// must be from 28, so that both length words are included, to 32, the size of cmd. The handle is
// not written into the head and travels only in the descriptor.
uint32_t two_part_request(uint16_t opcode, uint32_t handle, uint32_t head_len, const uint8_t* a, uint32_t a_len,
                          const uint8_t* b, uint32_t b_len) {
  const uint64_t total = uint64_t{head_len} + a_len + b_len;
  if (total > kMax16) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[32] = {};
  put_be32(cmd + 20, a_len);
  put_be32(cmd + 24, b_len);
  uint8_t reply[kStdResponse] = {};
  Request r(opcode);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, head_len);
  r.in(a, a_len);
  r.in(b, b_len);
  r.data_len(static_cast<uint32_t>(total));
  r.out(reply, sizeof reply);
  r.desc().rlen = sizeof reply;
  return full_chain(r.send(nullptr), r, reply);
}
}  // namespace

// The bounds keep the largest request at 32 + 4096 + 512 = 4640 bytes. The signature pointer is
// required even when its length is 0.
uint32_t Vqx2AllowFWUpdate(uint32_t handle, const uint8_t* control, uint32_t control_len,
                           const uint8_t* signature, uint32_t signature_len) {
  if (control == nullptr || control_len < 1 || control_len > 4096) {
    vorlin::diag("\n Invalid control message \r");
    return ERR_INVALID_INPUT;
  }
  if (signature == nullptr || signature_len > 512) {
    vorlin::diag("\n\tInvalid signature \r");
    return ERR_INVALID_INPUT;
  }
  return two_part_request(QD_ALLOW_FW_UPDATE, handle, 32, control, control_len, signature, signature_len);
}

// Either part may be empty, but a null pointer must come with length 0. The head is 28 bytes here,
// ending right after the two lengths.
uint32_t Vqx2ImportMCOFwSigningPubKey(uint32_t handle, const uint8_t* key, uint32_t key_len,
                                      const uint8_t* signature, uint32_t signature_len) {
  if ((key == nullptr && key_len) || (signature == nullptr && signature_len)) return ERR_INVALID_INPUT;
  return two_part_request(QD_STORE_FW_SIGNING_KEY, handle, 28, key, key_len, signature, signature_len);
}

// ------------------------------------------------------------------------------------------------
// Audit logs

uint32_t Vqx2GetAuditLogInfo(audit_log_info* info) {
  if (info == nullptr) return ERR_INVALID_INPUT;
  uint8_t cmd[kCmdHeader];
  cmd_header(cmd, masked(info->handle));
  uint8_t reply[40] = {};
  Request r(QD_PARTN_GET_AUDIT_DETAILS);
  r.desc().command_type = AUDIT_COMMAND_TYPE;
  r.desc().sess_handle = masked(info->handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  const uint32_t rc = full_chain(r.send(nullptr), r, reply);
  if (rc != 0) return rc;
  info->first = get_be64(reply + 16);
  info->last = get_be64(reply + 24);
  // A last of 0 is handled apart, since subtracting a nonzero first from it would wrap to a huge
  // count. Otherwise first 100 and last 150 give 50.
  info->count = info->last == 0 ? 0 : static_cast<uint32_t>(info->last - info->first);
  info->value = get_be32(reply + 32);
  info->flag = reply[36];
  return 0;
}

// Fetches log records, or just the reply head when wanted is 0. Mode 1 submits the request and
// returns without waiting; mode 0 blocks and then checks the reply.
uint32_t Vqx2GetAuditLogs(audit_log_query* q) {
  if (q == nullptr) return ERR_INVALID_INPUT;
  if (q->mode == 1 && q->reply.head_ptr == nullptr) return ERR_INVALID_INPUT;
  const uint32_t wanted = q->wanted;
  if (wanted) {
    // The cap on wanted also bounds the buffer size computed from it below. With end_flag set,
    // start must be at or above end: start 20 with end 10 passes, the reverse is refused.
    if (wanted > AUDIT_MAX_RECORDS || q->records == nullptr || (q->end_flag && q->start < q->end))
      return ERR_INVALID_INPUT;
  }
  uint8_t cmd[48];
  cmd_header(cmd, masked(q->handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  // The optional fields stay zero unless their switch is set, and end_flag itself is sent so that
  // the HSM can tell an end of 0 from no end.
  if (q->end_flag) {
    put_be64(cmd + 24, q->end);
    cmd[44] = q->end_flag;
  }
  if (wanted) {
    put_be64(cmd + 32, q->start);
    put_be32(cmd + 40, wanted);
  }
  // In mode 1 the reply may arrive after this function has returned, so the head goes to a buffer
  // supplied by the caller. That buffer and q->records must stay valid until the request has
  // completed.
  uint8_t* head = q->mode == 1 ? q->reply.head_ptr : q->reply.head;
  Request r(QD_PARTN_GET_AUDIT_LOGS);
  r.desc().command_type = AUDIT_COMMAND_TYPE;
  r.desc().sess_handle = masked(q->handle);
  r.desc().req_type = q->mode;
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(head, AUDIT_REPLY_HEAD_SIZE);
  if (wanted) r.out(q->records, wanted * AUDIT_RECORD_SIZE);
  r.reply_len(AUDIT_REPLY_HEAD_SIZE + wanted * AUDIT_RECORD_SIZE);
  const uint32_t sent = r.send(nullptr, q->mode ? VORLIN_NON_BLOCKING : VORLIN_BLOCKING);
  if (q->mode == 1) {
    // The caller needs this id to follow the request up. It is stored before the result is
    // evaluated, so it is set even if sending failed. q->returned is not touched in this mode.
    q->req_id = r.req_id();
    return transport_chain(sent, r);
  }
  const uint32_t rc = full_chain(sent, r, head);
  if (rc != 0 || !wanted) return rc;
  const uint32_t returned = get_be32(head + 16);
  // More records than the buffer holds cannot have been delivered into it.
  if (returned > wanted) return ERR_BUFFER_TOO_SMALL;
  q->returned = returned;
  return 0;
}

// Either output block may be null, but not both. The outputs are written only after the request
// succeeded, so a failure leaves them as they were.
uint32_t Vqx2GetAuditSign(uint32_t handle, uint32_t with_number, uint64_t number, uint8_t block32[32],
                          uint8_t block256[256], uint64_t* value) {
  if (block32 == nullptr && block256 == nullptr) return ERR_INVALID_INPUT;
  uint8_t cmd[40];
  cmd_header(cmd, masked(handle));
  std::memset(cmd + 20, 0, sizeof cmd - 20);
  if (with_number) {
    put_be64(cmd + 24, number);
    cmd[32] = 1;
  }
  // Tells the HSM that the 256-byte block is wanted as well; the reply buffer has room for it
  // either way.
  if (block256) cmd[33] = 1;
  auto reply = std::make_unique<uint8_t[]>(312);
  std::memset(reply.get(), 0, 312);
  Request r(QD_PARTN_GET_AUDIT_SIGN);
  r.desc().command_type = AUDIT_COMMAND_TYPE;
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply.get(), 312);
  r.reply_len(312);
  const uint32_t rc = full_chain(r.send(nullptr), r, reply.get());
  if (rc != 0) return rc;
  // The 312-byte reply is laid out as a 16-byte head, 32 bytes at 16, 256 bytes at 48 and 8 bytes
  // at 304. The last 8 are copied as they arrive, with no byte-order conversion.
  if (block32) std::memcpy(block32, reply.get() + 16, 32);
  if (block256) std::memcpy(block256, reply.get() + 48, 256);
  if (value) std::memcpy(value, reply.get() + 304, 8);
  return 0;
}

// Sends the blocks back in a 308-byte command: a 20-byte header, 32 bytes at 20 and 256 bytes at
// 52. A block passed as null is sent as zeros, and at least one must be given.
uint32_t Vqx2AckAuditSign(uint32_t handle, const uint8_t block32[32], const uint8_t block256[256]) {
  if (block32 == nullptr && block256 == nullptr) return ERR_INVALID_INPUT;
  auto cmd = std::make_unique<uint8_t[]>(308);
  cmd_header(cmd.get(), masked(handle));
  std::memset(cmd.get() + 20, 0, 308 - 20);
  if (block32) std::memcpy(cmd.get() + 20, block32, 32);
  if (block256) std::memcpy(cmd.get() + 52, block256, 256);
  uint8_t reply[kStdResponse] = {};
  Request r(QD_PARTN_ACK_AUDIT_SIGN);
  r.desc().command_type = AUDIT_COMMAND_TYPE;
  r.desc().sess_handle = masked(handle);
  r.in(cmd.get(), 308);
  r.data_len(308);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return full_chain(r.send(nullptr), r, reply);
}

// The name occupies the 16 bytes left after the 20-byte header. The limit of 15 leaves at least
// one byte of that field beyond the name.
uint32_t Vqx2FinalizeLogs(uint32_t handle, const char* name, uint32_t len) {
  const uint8_t n = static_cast<uint8_t>(len);
  if (name == nullptr || n < 1 || n > 15) return ERR_INVALID_INPUT;
  uint8_t cmd[36];
  cmd_header(cmd, masked(handle));
  put_field_name(cmd + 20, name, n);
  return record_request(QD_FINALIZE_LOGS, handle, cmd, sizeof cmd, true);
}

// ------------------------------------------------------------------------------------------------
// Core dumps, error logs and dumps

uint32_t Vqx2GetCoreFlag(uint32_t /*ignored*/) {
  uint32_t rec[2] = {0, 0};
  if (pzr_brennmoorvalex_cli_send_daemon(rec, kCoreFlagOperation, 0, 0, nullptr) != 0) return 0;
  return rec[1];
}

// The leading 1 marks the record as a write of value. The result is the second word as it stands
// after the call, or 0 if the call failed, so writing 0 gives the same result either way.
uint32_t Vqx2ResetCoreFlag(uint32_t /*ignored*/, uint32_t value) {
  uint32_t rec[2] = {1, value};
  if (pzr_brennmoorvalex_cli_send_daemon(rec, kCoreFlagOperation, 0, 0, nullptr) != 0) return 0;
  return rec[1];
}

// Reads a core dump from the HSM, writes it to path and then copies it to standard output.
uint32_t Vqx2GetCoreDump(uint32_t handle, const char* path, uint32_t selector, uint32_t allow, uint32_t force) {
  // Refuses the request unless the low bit of force, a nonzero allow or the daemon's flag permits
  // it. The daemon is asked last and only when the other two do not settle the matter.
  if (!(force & 1u) && allow == 0 && Vqx2GetCoreFlag(0) == 0) return RET_INVALID_INPUT;
  if (path == nullptr) return RET_INVALID_INPUT;
  uint8_t cmd[28] = {};
  const uint32_t m = masked(handle);
  std::memcpy(cmd + 12, &m, 4);  // host byte order
  put_be32(cmd + 20, selector);
  put_be32(cmd + 24, allow);
  auto reply = std::make_unique<uint8_t[]>(CORE_DUMP_REPLY_SIZE);
  uint32_t received = 0;
  const uint32_t rc = core_dump_request(QD_GET_CORE_DUMP, handle, cmd, sizeof cmd, selector, reply.get(), &received);
  if (rc != 0) return rc;
  const uint32_t len = get_be32(reply.get() + 16);
  // No dump is a success: no file is created, and an existing file at path is left as it was.
  if (len == 0) return 0;
  // The length comes from the HSM: never beyond the data area nor beyond what arrived.
  if (len > CORE_DUMP_MAX || received < 20 || len > received - 20) return ERR_INVALID_LENGTH;
  File f = open_file(path, "wb");
  if (!f) return ERR_INVALID_INPUT;
  const bool ok = std::fwrite(reply.get() + 20, 1, len, f.get()) == len;
  // Closes the file, and so flushes it, before the message below tells the user where it is.
  f.reset();
  if (!ok) return ERR_WRITE_OUTPUT_FILE;
  std::fwrite(reply.get() + 20, 1, len, stdout);
  std::printf("\nDump file is stored at: %s\n\n", path);
  return 0;
}

// Has no allow argument, so without the low bit of force the daemon's flag must be set. The reply
// buffer is needed by the shared request code, and its data is not used.
uint32_t Vqx2DeleteCoreDump(uint32_t handle, uint32_t selector, uint32_t force) {
  if (!(force & 1u) && Vqx2GetCoreFlag(0) == 0) return RET_INVALID_INPUT;
  auto reply = std::make_unique<uint8_t[]>(CORE_DUMP_REPLY_SIZE);
  uint32_t received = 0;
  return core_dump_request(QD_DELETE_CORE_DUMP, handle, nullptr, 0, selector, reply.get(), &received);
}

// size is both input and output: it must equal HSM_BOOT_LOG_SIZE on entry and is registered as an
// output buffer below. Callers that reuse the structure must set it again before the next call.
uint32_t Vqx2GetHSMErrorLogs(error_log_query* q) {
  if (q == nullptr || q->handle == 0 || q->buffer == nullptr || q->size != HSM_BOOT_LOG_SIZE) {
    vorlin::diag("\nInvalid Input Data");
    return RET_INVALID_INPUT;
  }
  uint8_t cmd[20] = {};
  const uint32_t m = masked(q->handle);
  std::memcpy(cmd + 12, &m, 4);  // host byte order
  uint8_t reply[kStdResponse] = {};
  Request r(QD_GET_BOOT_DATA);
  r.desc().sess_handle = m;
  r.in(cmd, sizeof cmd);
  r.desc().dlen = sizeof cmd;
  // The reply arrives in three buffers in this order: status, log size, log data. rlen must remain
  // the sum of the three, so a change to one means changing both places.
  r.out(reply, sizeof reply);
  r.out(&q->size, 4);
  r.out(q->buffer, HSM_BOOT_LOG_SIZE);
  r.desc().rlen = kStdResponse + 4 + HSM_BOOT_LOG_SIZE;
  const uint32_t rc = full_chain(r.send(nullptr), r, reply);
  // Missing logs are only reported on the console; the function still returns 0, so callers must
  // look at size to notice.
  if (rc == 0 && q->size == 0) std::printf("Boot Logs not available in T7FIPS");
  return rc;
}

// The record is collected in a local buffer first, so out stays unchanged if the daemon call
// fails. HSM_HEALTH_RECORD_SIZE must not exceed the 72 bytes of out.
uint32_t Vqx2HealthDump(uint32_t /*ignored*/, uint8_t out[72]) {
  if (out == nullptr) return ERR_INVALID_INPUT;
  uint8_t rec[HSM_HEALTH_RECORD_SIZE] = {};
  if (const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(rec, HSM_HEALTH_DUMP, 0, 0, nullptr)) return rc;
  std::memcpy(out, rec, sizeof rec);
  return 0;
}

// Fetches one block of the diagnostic dump. len gives the buffer size on entry and the block size
// on return, and keeps its value on failure.
uint32_t Vqx2DumpItFetch(uint32_t handle, uint8_t* out, uint32_t* len) {
  if (out == nullptr || len == nullptr) return RET_INVALID_INPUT;
  if (*len > kMax16) return ERR_BUFFER_TOO_BIG;
  Request r(0);
  r.desc().command_type = kDiagClass;
  r.desc().sess_handle = masked(handle);
  r.out(out, *len);
  r.reply_len(*len);
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  // A block is 4096 bytes; a smaller buffer holds only its own size.
  if (rc == 0) *len = *len < DUMP_IT_BLOCK ? *len : DUMP_IT_BLOCK;
  return rc;
}

// Appends blocks to the file until a fetch or a write fails, then returns that code. How the dump
// ends is thus told by the fetch's code, and the blocks written earlier stay in the file.
uint32_t Vqx2DumpIt(uint32_t handle, const char* path) {
  File f = open_file(path, "wb");
  if (!f) return ERR_OPEN_FILE;
  std::vector<uint8_t> block(DUMP_IT_BLOCK);
  for (;;) {
    uint32_t n = DUMP_IT_BLOCK;
    if (const uint32_t rc = Vqx2DumpItFetch(handle, block.data(), &n)) return rc;
    if (std::fwrite(block.data(), 1, n, f.get()) != n) return ERR_WRITE_OUTPUT_FILE;
  }
}

// The information follows a standard response head, so the request uses a larger temporary buffer
// and copies out only the part after the head, and only on success. out must have room for
// HSM_DIAG_INFO_SIZE bytes.
uint32_t Vqx2GetHSMDiagInfoCommon(uint32_t handle, uint8_t out[6152], uint32_t without_temperature) {
  if (out == nullptr) return ERR_INVALID_INPUT;
  uint8_t cmd[20] = {};
  put_be32(cmd + 12, handle);
  // Only the low bit of without_temperature counts, so a value of 2 acts like 0. With the bit
  // clear, the word at offset 16 stays zero.
  if (without_temperature & 1u) put_be32(cmd + 16, 0x4000);
  auto reply = std::make_unique<uint8_t[]>(kStdResponse + HSM_DIAG_INFO_SIZE);
  std::memset(reply.get(), 0, kStdResponse + HSM_DIAG_INFO_SIZE);
  Request r(QD_GET_HSM_DIAG_INFO);
  r.desc().sess_handle = masked(handle);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply.get(), kStdResponse + HSM_DIAG_INFO_SIZE);
  r.reply_len(kStdResponse + HSM_DIAG_INFO_SIZE);
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  if (rc == 0) std::memcpy(out, reply.get() + kStdResponse, HSM_DIAG_INFO_SIZE);
  return rc;
}
uint32_t Vqx2GetHSMDiagInfo(uint32_t handle, uint8_t out[6152]) { return Vqx2GetHSMDiagInfoCommon(handle, out, 0); }
uint32_t Vqx2GetHSMDiagInfoWithoutTempRead(uint32_t handle, uint8_t out[6152]) {
  return Vqx2GetHSMDiagInfoCommon(handle, out, 1);
}

}  // extern "C"
