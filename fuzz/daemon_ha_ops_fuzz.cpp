// The cluster-operation engine driven by hostile peers: servers answer cluster logins, logouts,
// key operations (creation with replication, key pairs, conversion, tombstones and the clean-up of
// a creation below the minimum), key searches and quorum-token operations with any header and
// payload and may name any operation id, the smart-card utility answers any
// server context, servers go away and time passes, and applications send login and logout
// commands of any content. Three fake servers, a transport that records nothing and a clock the
// input moves; the state is reset after every input.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_dualfactor.h"
#include "ha_ops.h"
#include "lgn_ha_ops.h"
#include "lgn_hsm.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"

namespace {

struct timeval g_now {1000, 0};
// Operations the input may start or answer: login, logout, the key operations, the searches
// and the quorum-token operations (with the key information the approval asks).
constexpr uint16_t kOps[] = {13, 14, 15, 21, 23, 25, 45, 130, 240, 241, 191, 205, 218, 219, 220, 222, 16};
server_data_t g_servers[3];
uint64_t g_last_id = 0;

void f_now(struct timeval* out) { *out = g_now; }
uint64_t f_wall_us() { return 1; }
bool f_e2e_handle(connid conn, uint32_t* h) {
  *h = static_cast<uint32_t>(conn);
  return conn >= 100 && conn < 103;
}
uint32_t f_e2e_send(connid, const qyv_msg_fixed& h, const uint8_t*, uint32_t, uint32_t) {
  g_last_id = h.op_ctx;
  return 0;
}
bool f_plain_send(connid, const uint8_t*, size_t) { return true; }
bool f_app_open(connid conn) { return conn >= 1 && conn <= 3; }
bool f_app_send(connid conn, const uint8_t*, size_t) { return f_app_open(conn); }
server_data_t* f_server_of_conn(connid conn) { return conn >= 100 && conn < 103 ? &g_servers[conn - 100] : nullptr; }
connid f_worker_conn(server_data_t* s) { return 100 + s->nodeid; }
const ha_io_ops kIo = {&f_now,     &f_wall_us,  &f_e2e_handle,       &f_e2e_send,   &f_plain_send,
                       &f_app_open, &f_app_send, &f_server_of_conn, &f_worker_conn};

void discard_log(const char*, void*) {}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Little-endian: the first byte read is the lowest. Each read is its own statement, since the
  // operands of | are evaluated in no fixed order.
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | u8() << 8);
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | static_cast<uint32_t>(u16()) << 16;
  }
  std::vector<uint8_t> bytes(size_t max) {
    size_t k = u16();
    if (k > max) k = max;
    if (k > n) k = n;
    std::vector<uint8_t> v(p, p + k);
    p += k;
    n -= k;
    return v;
  }
};

void reset_servers() {
  PthreadLock g(&clust_srv_lock);
  for (uint32_t i = 0; i < 3; ++i) {
    server_data_t& s = g_servers[i];
    PthreadLock sl(&s.synclock);
    s.conn_state = i == 0 ? APP_INIT_DONE : LOGIN_TRUE;
    s.conn_state_before_hang = APP_INIT_DONE;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qyv_log_set_writer(discard_log, nullptr);
  init_rsrc();
  set_ha_io(&kIo);
  conf.c_gen.min_success_srv = 1;
  // Critical-error files go to a scratch directory of this run's own (one name: the clock
  // stands still), removed when the run ends.
  static std::string dir =
      (std::filesystem::temp_directory_path() / "daemon_ha_ops_fuzz.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::atexit([] { std::filesystem::remove_all(dir); });
  snprintf(conf.c_gen.logfiles_location, sizeof conf.c_gen.logfiles_location, "%s", dir.c_str());
  PthreadLock g(&clust_srv_lock);
  for (uint32_t i = 0; i < 3; ++i) {
    server_data_t& s = g_servers[i];
    pthread_mutex_init(&s.synclock, nullptr);
    pthread_mutex_init(&s.pending_cmd_lock, nullptr);
    vorlin_list_init(&s.workerconns);
    s.nodeid = i;
    s.mgmt_connid = 100 + i;
    s.msession_handle = 0x4000 + i;
    s.login_nonce = 0x11223344;
    memset(s.pek, 0x30 + static_cast<int>(i), sizeof s.pek);
    list_add_tail(&s.list, &clust_list);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  reset_servers();
  conf.c_df.enable = (in.u8() & 1) != 0;
  conf.c_gen.min_success_srv = 1 + in.u8() % 3;
  df_client_connid = (in.u8() & 1) != 0 ? 500 : 0;
  for (int steps = 0; steps < 64 && in.n > 0; ++steps) {
    const uint8_t op = in.u8();
    switch (op % 8) {
      case 0:
      case 1: {  // an application's login (0) or logout (1) with any command bytes
        std::vector<uint8_t> cmd = in.bytes(600);
        qyv_msg_fixed h{};
        h.msg_type = 'V';
        h.opcode = op % 8 == 0 ? 13 : op & 0x80 ? kOps[op / 8 % std::size(kOps)] : 14;
        h.inconnid = 1 + op / 8 % 3;
        h.req_id = in.u32();
        h.srv.op_flags = in.u8();
        h.out_len = in.u16();
        h.out_len2 = in.u8() & 1;
        op_common_data cd{};
        cd.header = h;
        cd.buf = cmd.data();
        cd.buf_len = static_cast<int32_t>(cmd.size());
        cd.server_conn = 100 + in.u8() % 3;
        cd.app_id = kNoApp;
        (void)ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST);
        break;
      }
      case 2:
      case 3: {  // a server's reply (2) or error reply (3) naming the last operation or any id
        qyv_msg_fixed h{};
        h.msg_type = 'V';
        h.opcode = kOps[in.u8() % std::size(kOps)];
        h.status = in.u8() == 0 ? 0 : in.u32();
        h.op_ctx = in.u8() & 1 ? g_last_id : in.u32();
        std::vector<uint8_t> payload = in.bytes(6000);
        op_common_data cd{};
        cd.header = h;
        cd.buf = payload.empty() ? nullptr : payload.data();
        cd.buf_len = static_cast<int32_t>(payload.size());
        cd.server_conn = 100 + in.u8() % 4;  // 103: a connection without a server
        (void)ovlt_op_context_sm_handler(&h, &cd, op % 8 == 2 ? OP_GSTATE_REPLY : OP_GSTATE_ERROR);
        break;
      }
      case 4: {  // the smart-card utility answers a server context
        qyv_msg_fixed h{};
        h.status = in.u8() & 1 ? 0 : in.u32();
        h.op_ctx = in.u8() & 1 ? g_last_id : in.u32();
        h.srv.serveridx = in.u8();
        std::vector<uint8_t> sig = in.bytes(256);
        op_common_data cd{};
        cd.header = h;
        cd.buf = sig.size() == 256 ? sig.data() : nullptr;
        cd.buf_len = sig.size() == 256 ? 256 : 0;
        cd.from_df_client = true;
        (void)ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REPLY);
        break;
      }
      case 5:  // a server goes away
        cleanup_ha_ops_to_server(&g_servers[op / 8 % 3]);
        break;
      case 6:  // time passes
        g_now.tv_sec += in.u8() * 4;
        handle_ha_ops_timeout();
        auto_login_on_timeout(g_now);
        check_pending_logout(g_now);
        send_pending_timedout_login_resps();
        break;
      default:  // the daemon's own re-login or logout
        if (op & 8)
          login_to_all_servers();
        else
          logout_from_all_servers();
        break;
    }
  }
  cleanup_ha_ops_list();
  del_all_tokens();
  clear_login_pending_list();
  glgn_info = glogin_info{};
  set_logout_reconnect(false);
  rsrcs_flush();
  init_rsrc();
  return 0;
}
