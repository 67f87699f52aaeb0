// Library initialisation, applications, sessions, HSM operation contexts and the requests of the
// local transport.
#include "vorlin/vorlin_session.h"

#include "vorlin/vorlin_opcodes.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "internal.h"
#include "thread_table.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin_internal.h"
#include "vorlin_state.h"
#include "diag.h"

namespace vorlin::detail {

// An entry of -1 means the device is not set up; Vqx2SDKInit stores 0 once it succeeds. Every -1
// is written out because an omitted element would be zero-initialised and so read as ready.
std::atomic<int32_t> VQX1_driver_handle[VORLIN_MAX_DEVICES] = {-1, -1, -1, -1};
// Filled only by Vqx2Initialize and Vqx2InitializeNew, and read back by the calls that take a
// device index instead of an application id, Vqx2Shutdown and Vqx2OpenSession. The other
// initialisers return the id to the caller and leave this table alone.
std::atomic<uint32_t> global_application_id[VORLIN_MAX_DEVICES] = {0xFFFFFFFFu, 0, 0, 0};
// One value for the whole process, not one per device: the last successful app_init overwrites it,
// and a releasing finalise puts it back to 0.
std::atomic<uint32_t> global_dma_mode{0};

namespace {
std::mutex login_nonce_lock;
// Indexed by device, then application slot. Access goes through login_nonce_get, which takes the
// lock above.
login_nonce_entry login_nonce_table[VORLIN_MAX_DEVICES][VORLIN_APP_SLOTS];
}  // namespace

// While this is null, get_peer_version asks the daemon; once set, the function answers in its
// place and no library set-up takes place.
std::atomic<LocalPeerVersionFn> g_local_peer_version{nullptr};

void set_local_peer_version(LocalPeerVersionFn fn) { g_local_peer_version.store(fn); }

// A non-zero return from this hook stops app_init before anything is sent and becomes its result.
// The failure hook below receives the final result code instead. Neither runs when the request is
// only handed back through a packet_info.
std::atomic<AppInitBeforeFn> g_app_init_before{nullptr};
std::atomic<AppInitFailedFn> g_app_init_failed{nullptr};
void set_app_init_hooks(AppInitBeforeFn before, AppInitFailedFn failed) {
  g_app_init_before.store(before);
  g_app_init_failed.store(failed);
}

// Returns a copy made under the lock, so callers can use the bytes without holding it. With
// make_four an empty entry is changed in the table itself, so later lookups see length 4 too.
login_nonce_entry login_nonce_get(uint32_t device, uint32_t slot, bool make_four) {
  std::lock_guard<std::mutex> g(login_nonce_lock);
  // Masking keeps both indices inside the table whatever the caller passes: device 5 lands on 1.
  // The slot mask works only while VORLIN_APP_SLOTS is a power of two.
  login_nonce_entry& e = login_nonce_table[device & 3][slot & (VORLIN_APP_SLOTS - 1)];
  if (make_four && e.len == 0) e.len = 4;
  return e;
}

}  // namespace vorlin::detail

namespace {

using namespace vorlin::detail;

constexpr uint32_t kOpenSessionCommand = 36;
constexpr uint32_t kServerRandom = 32;
constexpr uint32_t kServerParamsRequest = 52;
constexpr uint32_t kServerParamsReply = 4664;

bool valid_device(int device) { return device >= 0 && device < VORLIN_MAX_DEVICES; }
// The device index sits in the top two bits: 0x80004000 >> 30 is 2. app_init and open_session
// build their handles with the matching shift.
uint32_t device_of(uint32_t handle) { return handle >> 30; }
// The application slot starts at bit 14: 0xC000 shifted right gives 3, which the mask then limits
// to the range of the nonce table.
uint32_t slot_of(uint32_t handle) { return (handle >> 14) & (VORLIN_APP_SLOTS - 1); }

// The answer is a snapshot, since the lock is released on return. The mutex is not recursive, so a
// caller must not already hold it.
bool table_exists() {
  std::lock_guard<std::mutex> g(cli_th_tbl_lock);
  return pzr_brennmoorvalex_cli_threads_table != nullptr;
}

// The external nonce of a finalise or close: four bytes go into the command's nonce field; any
// other length travels as an ext_nonce_record {1, 1, n, bytes} in a second input.
class NonceRecord {
 public:
  // Returns false when the record cannot be allocated.
  bool set(const uint8_t* bytes, uint16_t n, uint8_t* field) {
    // The short form leaves rec_ empty, so size() stays 0 and finalize and close_session add no
    // second input.
    if (n == 4) {
      std::memcpy(field, bytes, 4);
      return true;
    }
    // A 12-byte header precedes the nonce, so 16 nonce bytes make a 28-byte record. A length of 0
    // still produces a record, consisting of the header alone.
    size_ = 12u + n;
    // The nothrow form turns an allocation failure into a return value; an exception would
    // otherwise travel out through the extern "C" entry points.
    rec_.reset(new (std::nothrow) uint8_t[size_]());
    if (!rec_) return false;
    put_be32(rec_.get(), 1);
    put_be32(rec_.get() + 4, 1);
    put_be32(rec_.get() + 8, n);
    if (n) std::memcpy(rec_.get() + 12, bytes, n);
    return true;
  }
  const uint8_t* data() const { return rec_.get(); }
  // Tests the pointer rather than size_ because size_ is already set when an allocation fails.
  // Callers use 0 to mean that no second input is needed.
  uint32_t size() const { return rec_ ? size_ : 0; }

 private:
  std::unique_ptr<uint8_t[]> rec_;
  uint32_t size_ = 0;
};

// Fills the nonce of a finalise or close from the caller's nonce, or else from the login-nonce
// entry of device 0's block for the handle's application slot.
uint32_t place_nonce(const ext_nonce_args& args, uint32_t handle, uint8_t* field, NonceRecord& rec) {
  // Checked before any nonce byte is read, because the length comes from the caller. A length of 0
  // is not an error: it selects the stored login nonce.
  if (args.nonce_len > VORLIN_MAX_NONCE) return ERR_INVALID_INPUT;
  if (args.nonce_len) {
    return rec.set(args.nonce, args.nonce_len, field) ? 0u : uint32_t{ERR_MEMORY_ALLOC_FAILURE};
  }
  // Passing false leaves an empty entry empty, so the request then carries a header-only record
  // with length 0, not a four-byte nonce.
  const login_nonce_entry e = login_nonce_get(0, slot_of(handle), false);
  return rec.set(e.bytes, e.len, field) ? 0u : uint32_t{ERR_MEMORY_ALLOC_FAILURE};
}

// Builds the fixed 36-byte body: nonce at 12, type at 16, slot as 16 bits at 20, application bits
// at 28 and the master flag at 32, with all other bytes zero. Taking the array by reference makes
// sizeof c the full size; with a plain pointer the memset would clear only a few bytes.
void open_session_command(uint8_t (&c)[kOpenSessionCommand], uint32_t nonce, uint32_t type,
                          uint16_t slot, uint32_t app_id, uint8_t make_master) {
  std::memset(c, 0, sizeof c);
  put_be32(c + 12, nonce);
  put_be32(c + 16, type);
  put_be16(c + 20, slot);
  put_be32(c + 28, app_id & kAppBits);
  c[32] = make_master;
}

const char* fmt_version(char (&out)[64], const uint8_t* v) {
  if (v[4])
    std::snprintf(out, sizeof out, "%u.%02u.%02u.%02u-Tag%02u", v[0], v[1], v[2], v[3], v[4]);
  else
    std::snprintf(out, sizeof out, "%u.%02u.%02u.%02u", v[0], v[1], v[2], v[3]);
  return out;
}

// The application-initialisation request. With a packet_info it is handed back unsent. Without
// one the reply is examined: the result follows the full rule and, on success, the application
// id (device index in bits 30-31) and the login nonce of the reply are stored in the result.
uint32_t app_init(const app_init_args* args, app_init_result* result, packet_info* info) {
  if (!args || !result) return ERR_INVALID_INPUT;
  // The index must fit in two bits, because it is shifted into bits 30-31 of the application id
  // below. Vqx2Initialize and Vqx2InitializeNew also rely on this check before using the device as
  // an array index.
  if (args->device > 3) return ERR_INVALID_DEVICE_ID;
  if (args->dma_mode > 1) return ERR_INVALID_INPUT;
  // Accepts 0 or 4 up to VORLIN_MAX_NONCE; lengths 1 to 3 are refused.
  if (args->nonce_len != 0 && (args->nonce_len < 4 || args->nonce_len > VORLIN_MAX_NONCE))
    return ERR_INVALID_INPUT;
  uint8_t cmd[32] = {};
  // strnlen bounds the read, so a name that fills its array without a terminator is still handled.
  put_name(cmd + 16, 16, args->name, strnlen(args->name, sizeof args->name));
  Request r(QD_APP_INITIALIZE);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[20] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  if (!info) {
    if (const AppInitBeforeFn before = g_app_init_before.load()) {
      if (const uint32_t rc = before(args->device)) return rc;
    }
  }
  const uint32_t rc = r.send(info);
  // A handed-back request has no reply yet, so result stays untouched and the failure hook is not
  // called.
  if (info) return rc;
  const uint32_t res = full_chain(rc, r, reply);
  if (res != 0) {
    if (const AppInitFailedFn failed = g_app_init_failed.load()) failed(res);
  }
  if (res == 0) {
    // The reply carries no device index, so it is added here: device 2 contributes 0x80000000 to
    // the masked value from offset 16. device_of recovers it later.
    result->app_id = (args->device << 30) | (get_be32(reply + 16) & kHandleMask);
    std::memcpy(result->nonce, reply + 4, 4);
    result->nonce_len = 4;
    global_dma_mode.store(args->dma_mode);
  }
  return res;
}

// name must not be null, since strlen reads it; the public callers check that first. The nonce
// length of 4 satisfies the range test in app_init, while the nonce bytes themselves stay zero.
app_init_args init_args(uint32_t device, uint32_t dma_mode, const char* name, uint32_t spare) {
  app_init_args a{};
  a.device = device;
  a.spare = spare;
  a.dma_mode = dma_mode;
  put_name(reinterpret_cast<uint8_t*>(a.name), sizeof a.name, name, std::strlen(name));
  a.nonce_len = 4;
  a.nonce_flag = 1;
  return a;
}

// The session-open request shared by the numbered openers. Without a packet_info the reply is
// examined and, on success, the session handle (with the application's device bits) is stored.
uint32_t open_session(const open_session_args* args, uint32_t nonce, packet_info* info) {
  if (!args) return ERR_INVALID_INPUT;
  uint8_t cmd[kOpenSessionCommand];
  open_session_command(cmd, nonce, args->session_type, args->slot_id, args->app_id, args->make_master);
  Request r(QD_OPEN_SESSION);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[20] = {};
  r.out(reply, sizeof reply);
  // The server random is optional and arrives as a second output after the 20-byte reply, so the
  // expected length is 52 with it and 20 without.
  if (args->server_random) {
    r.out(args->server_random, kServerRandom);
    r.reply_len(sizeof reply + kServerRandom);
  } else {
    r.reply_len(sizeof reply);
  }
  r.desc().sess_handle = args->app_id & kAppBits;
  const uint32_t rc = r.send(info);
  if (info) return rc;
  const uint32_t res = full_chain(rc, r, reply);
  // A null session_handle_out is accepted and the handle is simply not reported. Otherwise the
  // device bits come from the application id, not from the reply: an id on device 1 contributes
  // 0x40000000.
  if (res == 0 && args->session_handle_out)
    *args->session_handle_out = device_of(args->app_id) << 30 | (get_be32(reply + 16) & kHandleMask);
  return res;
}

// Packs loose arguments into an open_session_args. The structure lives only for this call; the
// handle and server random are written straight to the caller's pointers.
uint32_t open_simple(uint16_t slot, uint32_t app_id, uint32_t type, uint32_t* out,
                     uint8_t make_master, uint8_t* server_random, uint32_t nonce, packet_info* info) {
  open_session_args a{};
  a.slot_id = slot;
  a.app_id = app_id;
  a.session_type = type;
  a.make_master = make_master;
  a.session_handle_out = out;
  a.server_random = server_random;
  return open_session(&a, nonce, info);
}

// Opens a session whose login nonce travels as an extended nonce record (the encrypted-session
// and V2 openers). The nonce comes from the login-nonce entry of the application's device and
// slot; an empty entry becomes a four-byte zero nonce.
uint32_t open_with_nonce_record(uint32_t app_id, uint32_t bits, int non_blocking,
                                uint8_t* reply, uint32_t reply_size, uint8_t make_master,
                                uint8_t* server_random, Request& r,
                                std::unique_ptr<uint8_t[]>& record) {
  uint8_t cmd[kOpenSessionCommand];
  open_session_command(cmd, 0, FLAG_RW_SESSION, 1, app_id, make_master);
  const login_nonce_entry e = login_nonce_get(device_of(app_id), slot_of(app_id), true);
  const uint32_t n = e.len;
  // With this length the 12-byte header would bring the record to 0xFFF4 + 12 = 65536 bytes, one
  // more than 16 bits can express. Returning before the allocation keeps record null, which tells
  // the caller that nothing was sent.
  if (n == 0xFFF4) return ERR_MEMORY_ALLOC_FAILURE;
  record.reset(new (std::nothrow) uint8_t[12 + n]());
  if (!record) return ERR_MEMORY_ALLOC_FAILURE;
  put_be32(record.get(), 1);
  put_be32(record.get() + 4, 1);
  put_be32(record.get() + 8, n);
  std::memcpy(record.get() + 12, e.bytes, n);
  r.in(cmd, sizeof cmd);
  r.in(record.get(), 12 + n);
  // 48 is the 36-byte command plus the 12-byte record header; a four-byte nonce gives 52 in total.
  r.data_len(n + 48);
  r.out(reply, reply_size);
  if (server_random) {
    r.out(server_random, kServerRandom);
    r.reply_len(reply_size + kServerRandom);
  } else {
    r.reply_len(reply_size);
  }
  r.desc().sess_handle = bits;
  r.desc().req_type = non_blocking ? 1u : 0u;
  // The command is a local array, so the send has to happen before this function returns.
  return r.send(nullptr, non_blocking ? 1u : 0u);
}

// Checks the arguments, sends the finalise request and, if asked, tears down the local library
// state. Errors come back in a fixed order: the send result, the request status, then the code in
// the reply for a blocking call. Local state is released only when none of these failed.
uint32_t finalize(ext_nonce_args* args, uint8_t** holder) {
  if (!args) return ERR_INVALID_INPUT;
  const bool non_blocking = args->non_blocking == 1;
  // The output of a non-blocking call must outlive this function, so the caller has to provide
  // both the descriptor and the output buffer; a blocking call uses the local array instead.
  if (non_blocking && (!args->desc || !holder || !*holder)) return ERR_INVALID_INPUT;
  const uint32_t bits = args->handle & kAppBits;
  if (!table_exists() || bits == 0) return ERR_LIB_NOT_INITIALIZED;
  // A forked child does not finalise its parent's application.
  if (::getpid() != process_id.load()) return 0;

  uint8_t cmd[24] = {};
  put_be32(cmd + 16, bits);
  NonceRecord rec;
  if (const uint32_t nrc = place_nonce(*args, bits, cmd + 20, rec)) return nrc;

  uint8_t local_out[16] = {};
  uint8_t* out = non_blocking ? *holder : local_out;
  Request r(QD_APP_FINALIZE, non_blocking ? args->desc : nullptr);
  r.in(cmd, sizeof cmd);
  if (rec.size()) r.in(rec.data(), rec.size());
  r.data_len(sizeof cmd + rec.size());
  r.out(out, 16);
  r.reply_len(16);
  r.desc().sess_handle = bits;
  r.desc().req_type = args->non_blocking;
  const uint32_t rc = r.send(args->info, args->non_blocking);
  // When the request is handed back unsent, this return comes before the release step, so the
  // library stays usable.
  if (args->info) return rc;
  if (rc) return rc;
  if (r.status()) return r.status();
  // In the non-blocking case the output may not have been written yet, so its code is not examined
  // here.
  if (!non_blocking) {
    if (const uint32_t code = get_be32(out)) return code;
  }
  if (args->release) {
    pzr_brennmoorvalex_cli_delete_threads_table();
    VQX1_driver_handle[0].store(-1);
    // No process has id -1, so the next Vqx2SDKInit fails its "already initialised" test and
    // performs the whole set-up again.
    process_id.store(-1);
    global_dma_mode.store(0);
  }
  return 0;
}

// Same pattern as finalize, but the nonce field is at offset 8, in front of the handle at 12. The
// mask is applied to args itself, so the caller's structure holds the masked handle afterwards.
uint32_t close_session(ext_nonce_args* args, packet_info* info) {
  if (!args) return ERR_INVALID_INPUT;
  args->handle = masked(args->handle);
  uint8_t cmd[20] = {};
  put_be32(cmd + 12, args->handle);
  NonceRecord rec;
  if (const uint32_t nrc = place_nonce(*args, args->handle, cmd + 8, rec)) return nrc;
  Request r(QD_CLOSE_SESSION);
  r.in(cmd, sizeof cmd);
  if (rec.size()) r.in(rec.data(), rec.size());
  r.data_len(sizeof cmd + rec.size());
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = args->handle;
  r.desc().req_type = args->non_blocking == 1 ? 1u : 0u;
  const uint32_t rc = r.send(info, 0);
  // An unsent request has an empty reply, so it must not reach full_chain.
  if (info) return rc;
  return full_chain(rc, r, reply);
}

// Requests that carry a caller's request record and reply (V2 session requests).
bool v2_buffers_ok(const void* request, const void* reply) {
  if (request && reply) return true;
  vorlin::diag("\n Invalid request and response \r");
  return false;
}

}  // namespace

extern "C" {

// Prepares the process to talk to the daemon: recreate the thread table, check the daemon socket,
// then register the calling thread. Any failure after the table is created deletes it again. The
// state argument is the caller's recorded driver handle, and -1 forces a full set-up even in a
// process that is already initialised.
uint32_t Vqx2SDKInit(int device, int state) {
  if (!valid_device(device)) return ERR_INVALID_DEVICE_ID;
  // Already initialised here, unless a clean-up took the thread table (it keeps process_id):
  // then the library is set up again rather than reported ready without a table.
  if (::getpid() == process_id.load() && state != -1) {
    std::lock_guard<std::mutex> g(cli_th_tbl_lock);
    if (pzr_brennmoorvalex_cli_threads_table) return 0;
  }
  if (const uint32_t rc = pzr_brennmoorvalex_cli_recreate_threads_table(0)) return rc;
  {
    // A unique_lock is used so the failure paths can drop the lock before they delete the table.
    std::unique_lock<std::mutex> g(cli_th_tbl_lock);
    if (!pzr_brennmoorvalex_cli_threads_table) {
      g.unlock();
      pzr_brennmoorvalex_cli_delete_threads_table();
      return BRENNMOORVALEX_MALLOC_FAIL;
    }
    if (pzr_brennmoorvalex_cli_get_daemon_sock() != 0) {
      g.unlock();
      pzr_brennmoorvalex_cli_delete_threads_table();
      return BRENNMOORVALEX_SOCKET_CONNECT;
    }
  }
  if (pzr_brennmoorvalex_cli_register_thread() != 0) {
    pzr_brennmoorvalex_cli_delete_threads_table();
    return BRENNMOORVALEX_SOCKET_CONNECT;
  }
  // Published only after every step has succeeded, so a failed first set-up is tried again in full
  // on the next call.
  process_id.store(::getpid());
  VQX1_driver_handle[device].store(0);
  return 0;
}

// Purely local: no finalise request is sent, so applications that should be closed on the other
// side need a Vqx2Shutdown call first.
void Vqx2SDKCleanup(void) {
  pzr_brennmoorvalex_cli_delete_threads_table();
  VQX1_driver_handle[0].store(-1);
}

// Returns 0 for a device that is set up and all ones otherwise; an index out of range cannot be
// told apart from a device that is not set up.
uint32_t Vqx2GetDriverState(int device) {
  if (!valid_device(device)) return 0xFFFFFFFFu;
  return VQX1_driver_handle[device].load() == -1 ? 0xFFFFFFFFu : 0u;
}

// Performs no work and reports success whatever is outstanding, as does the call below.
uint32_t Vqx2FlushRequest(void) { return 0; }
uint32_t Vqx2FlushAllRequests(void) { return 0; }

// An invalid index yields -1, the same value as a device that is not set up.
int32_t vorlin_driver_handle(int device) {
  return valid_device(device) ? VQX1_driver_handle[device].load() : -1;
}
int32_t vorlin_process_id(void) { return process_id.load(); }
uint32_t vorlin_global_application_id(int device) {
  return valid_device(device) ? global_application_id[device].load() : 0;
}
uint32_t vorlin_global_dma_mode(void) { return global_dma_mode.load(); }
uint16_t vorlin_login_nonce_len(int device, uint32_t slot) {
  // A negative device wraps in the cast and is then masked, so -1 reads device 3 rather than
  // memory outside the table. Passing false keeps this query from changing the entry.
  return login_nonce_get(static_cast<uint32_t>(device), slot, false).len;
}

uint32_t get_peer_version(peer_version_record* record) {
  if (!record) return ERR_INVALID_INPUT;
  if (const LocalPeerVersionFn local = g_local_peer_version.load()) return local(record);
  record->bytes[2] = 2;
  record->bytes[3] = 8;
  // The stored handle is passed as the state: -1 forces a set-up, while 0 lets an initialised
  // process return at once.
  if (const uint32_t rc = Vqx2SDKInit(0, VQX1_driver_handle[0].load())) return rc;
  return pzr_brennmoorvalex_cli_send_daemon(record, GET_DAEMON_VERSION, 0, 0, nullptr);
}

uint32_t get_peer_version_new_dev(sdk_version_record* record, int device) {
  if (!record) return ERR_INVALID_INPUT;
  const uint8_t own[8] = {2, 8, 1, 6, 0, 0, 0, 0};
  // The library's own version goes to bytes 8-15, where is_sdk_version_compatible looks for it. It
  // is written before the device check, so it is present even when that check fails.
  std::memcpy(record->bytes + 8, own, sizeof own);
  if (!valid_device(device)) return ERR_INVALID_DEVICE_ID;
  if (const uint32_t rc = Vqx2SDKInit(device, VQX1_driver_handle[device].load())) return rc;
  return pzr_brennmoorvalex_cli_send_daemon(record, 16, 0, 0, nullptr);
}

uint32_t get_peer_version_new(sdk_version_record* record) {
  return get_peer_version_new_dev(record, 0);
}

bool is_sdk_version_compatible(const sdk_version_record* record, const uint8_t component[5]) {
  if (!record || !component) return false;
  char a[64];
  char b[64];
  if (std::memcmp(record->bytes + 8, component, 4) == 0) {
    vorlin::diag("Version info, Client Version: %s, SDK API Version: %s\n",
                fmt_version(a, record->bytes), fmt_version(b, record->bytes + 8));
    return true;
  }
  vorlin::diag("Version Mismatch with sdk api, component version: %s SDK API Version: %s\n",
              fmt_version(a, component), fmt_version(b, record->bytes + 8));
  return false;
}

// The caller must supply 164 readable bytes. No output is attached and the reply length is 0, so
// the result reflects the send alone.
uint32_t OrvelantSendVersion(const void* component_version_164, packet_info* info) {
  if (!component_version_164) return ERR_INVALID_INPUT;
  Request r(QD_SEND_VERSION);
  r.in(component_version_164, 164);
  r.data_len(164);
  r.desc().param2 = 0;
  r.desc().rlen = 0;
  r.desc().req_type = 1;
  return r.send(info, 1);
}

uint32_t Vqx2AppInitWithExtNonce(app_init_args* args, app_init_result* result, packet_info* info) {
  return app_init(args, result, info);
}

uint32_t Vqx2Initialize(uint32_t device, uint32_t dma_mode) {
  app_init_args a = init_args(device, dma_mode, "PARTITION_1", 0xFFFFFFFFu);
  app_init_result res{};
  const uint32_t rc = app_init(&a, &res, nullptr);
  // The index is in range here, because app_init returns 0 only for devices 0 to 3.
  if (rc == 0) global_application_id[device].store(res.app_id);
  return rc;
}

uint32_t Vqx2Initialize2(uint32_t device, uint32_t dma_mode, uint32_t* app_id) {
  if (!app_id) return ERR_INVALID_INPUT;
  app_init_args a = init_args(device, dma_mode, "PARTITION_1", 0xFFFFFFFFu);
  app_init_result res{};
  const uint32_t rc = app_init(&a, &res, nullptr);
  // On failure *app_id keeps its previous value, whereas Vqx2Initialize3 sets it to 0.
  if (rc == 0) *app_id = res.app_id;
  return rc;
}

uint32_t Vqx2Initialize3(uint32_t device, uint32_t dma_mode, const char* name, uint32_t* app_id) {
  // name has to be tested here, since init_args takes its length before app_init can check
  // anything.
  if (!name || !app_id) return ERR_INVALID_INPUT;
  app_init_args a = init_args(device, dma_mode, name, 0xFFFFFFFFu);
  app_init_result res{};
  const uint32_t rc = app_init(&a, &res, nullptr);
  // A failed initialisation leaves no stale identifier behind.
  *app_id = rc == 0 ? res.app_id : 0;
  return rc;
}

uint32_t Vqx2Initialize5(uint32_t device, uint32_t spare, uint32_t dma_mode, const char* name,
                         uint64_t value, packet_info* info) {
  if (!name) return ERR_INVALID_INPUT;
  app_init_args a = init_args(device, dma_mode, name, spare);
  app_init_result res{};
  res.value = value;
  return app_init(&a, &res, info);
}

uint32_t Vqx2Initialize6(uint32_t device, uint32_t dma_mode, const char* name, uint32_t* app_id,
                         uint8_t nonce[4]) {
  if (!name || !app_id) return ERR_INVALID_INPUT;
  app_init_args a = init_args(device, dma_mode, name, 0xFFFFFFFFu);
  app_init_result res{};
  const uint32_t rc = app_init(&a, &res, nullptr);
  if (rc) return rc;
  // Guards the caller's four-byte buffer. app_init sets the length to 4 on success, so the check
  // matters if that ever changes.
  if (res.nonce_len > 4) return ERR_INVALID_MEMCPY_OP;
  if (nonce) std::memcpy(nonce, res.nonce, res.nonce_len);
  *app_id = res.app_id;
  return 0;
}

uint32_t Vqx2InitializeNew(uint32_t device, uint32_t dma_mode, const char* name) {
  if (!name) return ERR_INVALID_INPUT;
  app_init_args a = init_args(device, dma_mode, name, 0xFFFFFFFFu);
  app_init_result res{};
  const uint32_t rc = app_init(&a, &res, nullptr);
  if (rc == 0) global_application_id[device].store(res.app_id);
  return rc;
}

uint32_t Vqx2Initialize4(uint32_t device, uint32_t dma_mode, const char* name) {
  return Vqx2InitializeNew(device, dma_mode, name);
}

uint32_t Vqx2AppFinalizeWithExtNonce(ext_nonce_args* args, uint8_t** output_holder) {
  return finalize(args, output_holder);
}

uint32_t Vqx2Shutdown2(uint32_t app_id) {
  ext_nonce_args a{};
  a.handle = app_id;
  a.release = 1;
  return finalize(&a, nullptr);
}

// A nonce of 0 means "not given" and selects the stored login nonce, so an explicit zero cannot be
// requested here. The value is stored in little-endian order: 0x01020304 becomes 04 03 02 01, the
// reverse of Vqx2CloseSession2.
uint32_t Vqx2Shutdown3(uint32_t app_id, uint32_t nonce, uint8_t release) {
  ext_nonce_args a{};
  a.handle = app_id;
  a.release = release;
  if (nonce) {
    put_le32(a.nonce, nonce);
    a.nonce_len = 4;
  }
  return finalize(&a, nullptr);
}

uint32_t Vqx2Shutdown(uint32_t device) {
  if (device > 3) return ERR_INVALID_DEVICE_ID;
  // A device that has no stored application id holds 0 for indices 1 to 3, and finalize answers
  // that with ERR_LIB_NOT_INITIALIZED.
  return Vqx2Shutdown2(global_application_id[device].load());
}

uint32_t Vqx2OpenSessionCommon(open_session_args* args, uint32_t login_nonce, packet_info* info) {
  return open_session(args, login_nonce, info);
}

uint32_t Vqx2OpenSession(uint32_t device, uint32_t* session_handle) {
  if (device > 3) return ERR_INVALID_DEVICE_ID;
  return open_simple(1, global_application_id[device].load(), FLAG_RW_SESSION, session_handle, 0,
                     nullptr, 0, nullptr);
}

uint32_t Vqx2OpenSession2(uint32_t app_id, uint32_t* out) {
  return open_simple(1, app_id, FLAG_RW_SESSION, out, 0, nullptr, 0, nullptr);
}

uint32_t Vqx2OpenSession3(uint32_t app_id, uint32_t type, uint32_t* out) {
  return open_simple(1, app_id, type, out, 0, nullptr, 0, nullptr);
}

uint32_t Vqx2OpenSession4(uint16_t slot, uint32_t app_id, uint32_t type, uint32_t* out) {
  return open_simple(slot, app_id, type, out, 0, nullptr, 0, nullptr);
}

uint32_t Vqx2OpenSession5(uint16_t slot, uint32_t app_id, uint32_t type, uint32_t* out,
                          uint8_t make_master, uint8_t* server_random, uint32_t login_nonce,
                          packet_info* info) {
  return open_simple(slot, app_id, type, out, make_master, server_random, login_nonce, info);
}

uint32_t Vqx2OpenSession6(open_session_args* args) { return open_session(args, 0, nullptr); }

uint32_t Vqx2OpenEncryptSession(uint32_t app_id, uint32_t* out, uint8_t make_master,
                                uint8_t* server_random) {
  return open_simple(1, app_id, FLAG_RW_SESSION, out, make_master, server_random, 0, nullptr);
}

// Sends the login nonce as a record, unlike Vqx2OpenEncryptSession, which passes a zero nonce in
// the command. The raw 20-byte reply goes to the caller, who has to extract the handle.
uint32_t Vqx2OpenEncryptSession2(uint32_t app_id, int non_blocking, uint8_t* reply20,
                                 uint8_t make_master, uint8_t* server_random,
                                 uint32_t* req_id_out) {
  if (non_blocking == 1 && !req_id_out) return ERR_ARGUMENTS_BAD;
  const uint32_t bits = app_id & kAppBits;
  if (bits == 0) return ERR_LIB_NOT_INITIALIZED;
  if (!reply20) return ERR_INVALID_INPUT;
  Request r(QD_OPEN_SESSION);
  std::unique_ptr<uint8_t[]> record;
  const uint32_t rc = open_with_nonce_record(app_id, bits, non_blocking, reply20,
                                             20, make_master, server_random, r, record);
  // Without a record nothing was sent, so r has no request id to copy.
  if (!record) return rc;
  // Copied before the error checks, so the caller gets the id even when the send or the request
  // reports a failure.
  copy_req_id(r, req_id_out);
  if (rc) return rc;
  if (r.status()) return r.status();
  return non_blocking ? 0u : get_be32(reply20);
}

// Only app_id and make_master are taken from the request; the session type and slot are the fixed
// ones of open_with_nonce_record. The request's app_id is overwritten with its masked form, so the
// original is saved first to keep its device bits.
uint32_t Vqx2OpenSessionV2(int non_blocking, uint32_t* req_id_out,
                           open_session_v2_request* request, uint8_t* reply24) {
  if (!v2_buffers_ok(request, reply24)) return ERR_INVALID_INPUT;
  if (non_blocking == 1 && !req_id_out) return ERR_ARGUMENTS_BAD;
  const uint32_t app_id = request->app_id;
  if (app_id == 0) return ERR_LIB_NOT_INITIALIZED;
  const uint32_t bits = app_id & kAppBits;
  request->app_id = bits;
  Request r(QD_OPEN_SESSION_V2);
  std::unique_ptr<uint8_t[]> record;
  const uint32_t rc = open_with_nonce_record(app_id, bits, non_blocking,
                                             reply24, 24, request->make_master, nullptr, r, record);
  if (!record) return rc;
  copy_req_id(r, req_id_out);
  // Read before the handle is rewritten, and used both to decide on that rewrite and as the final
  // result.
  const uint32_t code = get_be32(reply24);
  if (non_blocking || (rc == 0 && r.status() == 0 && code == 0)) {
    // After a blocking success the big-endian handle at offset 16 becomes a native integer with
    // device bits: bytes 00 00 10 01 on device 1 turn into 0x40001001. memcpy avoids assuming that
    // the byte buffer is aligned.
    const uint32_t handle = device_of(app_id) << 30 | get_be32(reply24 + 16);
    std::memcpy(reply24 + 16, &handle, 4);
  }
  if (rc) return rc;
  if (r.status()) return r.status();
  return non_blocking ? 0u : code;
}

// The session handle is masked but target_handle is sent exactly as given. With a packet_info the
// request is returned unsent and no reply is examined.
uint32_t Vqx2AuthorizeSessionCommon(uint32_t session_handle, uint32_t target_handle,
                                    packet_info* info) {
  uint8_t cmd[24] = {};
  put_be32(cmd + 12, masked(session_handle));
  put_be32(cmd + 20, target_handle);
  Request r(QD_AUTHORIZE_SESSION);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(session_handle);
  const uint32_t rc = r.send(info);
  if (info) return rc;
  return full_chain(rc, r, reply);
}

uint32_t Vqx2AuthorizeSession(uint32_t session_handle, uint32_t target_handle) {
  return Vqx2AuthorizeSessionCommon(session_handle, target_handle, nullptr);
}

uint32_t Vqx2EncryptSession(uint32_t session_handle, int non_blocking, const uint8_t* in256,
                            const uint8_t* in32, const uint8_t* in8, const uint8_t* in_var,
                            uint16_t in_var_len, uint8_t* out40a, uint8_t* out40b,
                            uint32_t* req_id_out) {
  if (non_blocking == 1 && !req_id_out) return ERR_ARGUMENTS_BAD;
  // A null in_var is acceptable only together with a length of 0.
  if (!in256 || !in32 || !in8 || (!in_var && in_var_len) || !out40a || !out40b)
    return ERR_INVALID_INPUT;
  Request r(QD_ENCRYPT_SESSION);
  r.in(in256, 256);
  r.in(in32, 32);
  r.in(in8, 8);
  r.in(in_var, in_var_len);
  // 296 is the sum of the three fixed inputs, 256 + 32 + 8; a variable part of 100 bytes gives
  // 396.
  r.desc().dlen = static_cast<uint16_t>(296 + in_var_len);
  r.out(out40a, 40);
  r.out(out40b, 40);
  r.desc().rlen = 80;
  r.desc().sess_handle = session_handle;
  r.desc().timeout = 1080;
  r.desc().req_type = non_blocking ? 1u : 0u;
  const uint32_t rc = r.send(nullptr, non_blocking ? 1u : 0u);
  copy_req_id(r, req_id_out);
  // transport_chain is not given a reply buffer, so no result code is looked for in the two
  // 40-byte outputs.
  return transport_chain(rc, r);
}

uint32_t Vqx2EncryptSessionV2(int non_blocking, uint32_t* req_id_out, uint8_t* request,
                              uint8_t* reply80) {
  if (!v2_buffers_ok(request, reply80)) return ERR_INVALID_INPUT;
  if (non_blocking == 1 && !req_id_out) return ERR_ARGUMENTS_BAD;
  // The length of the variable tail is stored big-endian at offset 304, so the request needs 308
  // readable bytes plus that many more.
  const uint32_t len = get_be32(request + 304);
  // The request travels in one message body, whose length is 16 bits.
  if (len > 0xFFFFu - 308u - 40u - 3u * 6u) return ERR_INVALID_INPUT;
  // The handle is read in little-endian order and written back big-endian in the caller's buffer.
  // Passing the same buffer again would read it reversed, so the caller must refill the handle
  // before each call.
  const uint32_t handle = masked(get_le32(request));
  put_be32(request, handle);
  Request r(QD_ENCRYPT_SESSION_V2);
  r.in(request, len + 308);
  r.data_len(len + 308);
  r.out(reply80, 80);
  r.reply_len(80);
  r.desc().sess_handle = handle;
  r.desc().req_type = non_blocking ? 1u : 0u;
  const uint32_t rc = r.send(nullptr, non_blocking ? 1u : 0u);
  copy_req_id(r, req_id_out);
  return transport_chain(rc, r);
}

uint32_t Vqx2GetServerParams(int non_blocking, uint32_t* req_id_out, uint8_t* request52,
                             uint8_t* reply4664) {
  if (!v2_buffers_ok(request52, reply4664)) return ERR_INVALID_INPUT;
  if (non_blocking == 1 && !req_id_out) return ERR_ARGUMENTS_BAD;
  // Here the masked handle goes back in the same little-endian order it was read in, unlike in
  // Vqx2EncryptSessionV2.
  const uint32_t handle = masked(get_le32(request52));
  put_le32(request52, handle);
  Request r(QD_GET_SERVER_PARAMS);
  r.in(request52, kServerParamsRequest);
  r.data_len(kServerParamsRequest);
  r.out(reply4664, kServerParamsReply);
  r.reply_len(kServerParamsReply);
  r.desc().sess_handle = handle;
  r.desc().req_type = non_blocking ? 1u : 0u;
  const uint32_t rc = r.send(nullptr, non_blocking ? 1u : 0u);
  copy_req_id(r, req_id_out);
  if (rc) return rc;
  if (r.status()) return r.status();
  return non_blocking ? 0u : get_be32(reply4664);
}

// Gives the caller the raw 32-byte reply, whose fields from offset 16 on are big-endian;
// Vqx2GetSessionInfo decodes the same reply into a structure.
uint32_t Vqx2GetSessionInfo2(uint32_t session_handle, uint8_t* reply32, int non_blocking,
                             uint32_t* req_id_out) {
  if (session_handle == 0 || session_handle == 0xFFFFFFFFu || !reply32) return ERR_INVALID_INPUT;
  if (non_blocking == 1 && !req_id_out) return ERR_ARGUMENTS_BAD;
  uint8_t cmd[20] = {};
  put_be32(cmd + 12, masked(session_handle));
  Request r(QD_GET_SESSION_INFO);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  r.out(reply32, 32);
  r.reply_len(32);
  r.desc().sess_handle = masked(session_handle);
  r.desc().req_type = non_blocking ? 1u : 0u;
  const uint32_t rc = r.send(nullptr, non_blocking ? 1u : 0u);
  copy_req_id(r, req_id_out);
  return full_chain(rc, r, reply32);
}

uint32_t Vqx2GetSessionInfo(uint32_t session_handle, SessionInfo* info) {
  if (!info) return ERR_INVALID_INPUT;
  uint8_t cmd[20] = {};
  put_be32(cmd + 12, masked(session_handle));
  Request r(QD_GET_SESSION_INFO);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[32] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(session_handle);
  const uint32_t res = full_chain(r.send(nullptr), r, reply);
  // The four fields follow a 16-byte reply header. On failure the caller's structure is left
  // unchanged.
  if (res == 0) {
    info->slotID = get_be32(reply + 16);
    info->state = get_be32(reply + 20);
    info->flags = get_be32(reply + 24);
    info->deviceError = get_be32(reply + 28);
  }
  return res;
}

uint32_t Vqx2CloseSessionWithExtNonce(ext_nonce_args* args, packet_info* info) {
  return close_session(args, info);
}

// With no nonce given, place_nonce takes the login nonce from the slot encoded in the session
// handle.
uint32_t Vqx2CloseSession(uint32_t session_handle) {
  ext_nonce_args a{};
  a.handle = session_handle;
  return close_session(&a, nullptr);
}

uint32_t Vqx2CloseSession2(uint32_t session_handle, uint32_t nonce, packet_info* info) {
  ext_nonce_args a{};
  a.handle = session_handle;
  // A nonce of 0 falls back to the stored login nonce. Other values are stored big-endian:
  // 0x01020304 becomes 01 02 03 04.
  if (nonce) {
    put_be32(a.nonce, nonce);
    a.nonce_len = 4;
  }
  return close_session(&a, info);
}

// There is no request body; the handle travels only in the descriptor.
uint32_t Vqx2CloseAllSessions(uint32_t handle) {
  Request r(QD_CLOSE_ALL_SESSIONS);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(handle);
  return full_chain(r.send(nullptr), r, reply);
}

uint32_t Vqx2ClosePartitionSessions2(uint32_t handle, const char* name, uint8_t name_len,
                                     uint8_t release) {
  // The length must equal the real one as counted up to 15. For "PARTITION_1" only 11 passes, and
  // a 20-character name passes with 15 and is sent cut to that length. Beyond this line name_len
  // is at most 15, which leaves room for a terminator in the 16-byte field.
  if (!name || strnlen(name, 15) != name_len) return ERR_INVALID_INPUT;
  if (name_len > 15) return ERR_INVALID_STRING_OP;
  uint8_t cmd[36] = {};
  put_be32(cmd + 12, masked(handle));
  put_name(cmd + 20, 16, name, name_len);
  Request r(QD_CLOSE_PARTITION_SESSIONS);
  r.in(cmd, sizeof cmd);
  r.data_len(sizeof cmd);
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(handle);
  const uint32_t res = full_chain(r.send(nullptr), r, reply);
  // The local thread table is considered only after the close succeeded and only if the caller
  // asked for a release.
  if (res || !release) return res;
  // Either a non-zero value in handle bits 24-29 or the name PARTITION_0 triggers the release.
  // Comparing 12 bytes includes the terminator, so PARTITION_01 does not match.
  if ((masked(handle) >> 24) & 0x3F || std::memcmp(cmd + 20, "PARTITION_0", 12) == 0)
    pzr_brennmoorvalex_cli_delete_threads_table();
  return 0;
}

uint32_t Vqx2ClosePartitionSessions(uint32_t handle, const char* name, uint8_t name_len) {
  return Vqx2ClosePartitionSessions2(handle, name, name_len, 1);
}

// Everything travels in the descriptor, with no request body; a base context or key handle of 0 is
// what the simpler wrappers pass. The new context is the 64-bit big-endian value behind the
// 16-byte header, and *context is written only on success.
uint32_t Vqx2AllocContextCommon(uint32_t handle, uint64_t* context, uint64_t base_context,
                                uint64_t key_handle) {
  if (!context) return ERR_INVALID_INPUT;
  Request r(QD_ALLOC_SSL_CTX);
  r.desc().command_type = 2;
  uint8_t reply[24] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(handle);
  r.desc().ctx_ptr = base_context;
  r.desc().key_handle = key_handle;
  const uint32_t res = full_chain(r.send(nullptr), r, reply);
  if (res == 0) *context = get_be64(reply + 16);
  return res;
}

// The unnamed second argument is ignored.
uint32_t Vqx2AllocContext(uint32_t handle, uint32_t, uint64_t* context) {
  return Vqx2AllocContextCommon(handle, context, 0, 0);
}
uint32_t Vqx2AllocContext3(uint32_t handle, uint64_t* context) {
  return Vqx2AllocContextCommon(handle, context, 0, 0);
}
uint32_t Vqx2AllocContextNew(uint32_t handle, uint64_t* context) {
  return Vqx2AllocContextCommon(handle, context, 0, 0);
}
uint32_t Vqx2AllocContextWithKey(uint32_t handle, uint64_t* context, uint64_t key_handle) {
  return Vqx2AllocContextCommon(handle, context, 0, key_handle);
}
uint32_t Vqx2AllocContextWithContext(uint32_t handle, uint64_t* context, uint64_t base_context,
                                     uint64_t key_handle) {
  return Vqx2AllocContextCommon(handle, context, base_context, key_handle);
}

uint32_t Vqx2FreeContextCommon(uint32_t handle, uint64_t context, packet_info* info) {
  Request r(QD_FREE_SSL_CTX);
  r.desc().command_type = 2;
  uint8_t reply[16] = {};
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  r.desc().sess_handle = masked(handle);
  r.desc().ctx_ptr = context;
  const uint32_t rc = r.send(info);
  // Either the request was handed back unsent or the send failed; in both cases there is no reply
  // to examine.
  if (info || rc) return rc;
  return full_chain(rc, r, reply);
}

uint32_t Vqx2FreeContext(uint32_t handle, uint32_t, uint64_t context) {
  return Vqx2FreeContextCommon(handle, context, nullptr);
}
uint32_t Vqx2FreeContext3(uint32_t handle, uint64_t context) {
  return Vqx2FreeContextCommon(handle, context, nullptr);
}
uint32_t Vqx2FreeContextNew(uint32_t handle, uint64_t context) {
  return Vqx2FreeContextCommon(handle, context, nullptr);
}
uint32_t Vqx2FreeContextCli(uint32_t handle, uint64_t context, packet_info* info) {
  return Vqx2FreeContextCommon(handle, context, info);
}

// Asks the daemon about one request; the answer comes back in the same record. A failure of the
// query itself takes precedence over the request's status, and both share one return value, so the
// caller cannot tell which of them it received.
uint32_t Vqx2CheckForCompletionCommon(uint32_t req_id) {
  request_status_record rec{req_id, 0, 0};
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&rec, HSM_REQUEST_STATUS, 0, 0, nullptr);
  return rc ? rc : rec.status;
}

uint32_t Vqx2CheckForCompletion(uint32_t req_id) { return Vqx2CheckForCompletionCommon(req_id); }
uint32_t Vqx2CheckForCompletion2(uint32_t, uint32_t req_id) {
  return Vqx2CheckForCompletionCommon(req_id);
}

uint32_t Vqx2GetAllResults(uint32_t, uint8_t* buffer, uint32_t size, uint32_t* returned) {
  // Each entry takes 12 bytes, so a 36-byte buffer asks for 3 entries. A size of 0 or one with a
  // partial entry is refused before the pointers are checked.
  if (size == 0 || size % 12) return ERR_ILLEGAL_INPUT_LENGTH;
  if (!buffer || !returned) return ERR_INVALID_INPUT;
  all_results_record rec{size / 12, 0, buffer};
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&rec, HSM_ALL_REQUEST_STATUS, 0, 0, nullptr);
  // *returned is written only on success, so after an error the caller must not use it as a count.
  if (rc == 0) *returned = rec.returned;
  return rc;
}

uint32_t Vqx2GetReqClusterStatus(uint32_t, uint8_t* status_out256, uint32_t req_id) {
  if (!status_out256) return ERR_INVALID_INPUT;
  cluster_status_record rec{};
  rec.req_id = req_id;
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(&rec, CLUSTER_REQUEST_STATUS, 0, 0, nullptr);
  // The query's own failure is reported first, then the request's status. The per-node results are
  // copied only if both are zero, so status_out256 is otherwise unchanged.
  if (rc) return rc;
  if (rec.status) return rec.status;
  std::memcpy(status_out256, rec.op_err, sizeof rec.op_err);
  return 0;
}

}  // extern "C"
