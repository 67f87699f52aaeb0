// The daemon's intake of application messages as a hostile local client drives it: sequences of
// requests on several connections of two processes, interleaved with closes, against the real
// resource tracker. The state is reset after every input.
#include <event2/buffer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app_conn.h"
#include "ha_ops.h"
#include "lgn_hsm.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"

namespace {

constexpr int kConns = 4;

bool g_preferred = false;
int io_send(connid, const uint8_t*, size_t) { return 0; }
bool io_preferred() { return g_preferred; }
void io_forward(connid, app_data*, uint8_t*, size_t) {}
bool io_cached(uint16_t, uint8_t* out, size_t cap, size_t* len) {
  *len = cap < 16 ? cap : 16;
  memset(out, 0, *len);
  return true;
}
bool io_partition(char out[16]) {
  memcpy(out, "PARTITION_1\0\0\0\0", 16);
  return true;
}
bool io_firmware(char out[64]) {
  memset(out, 0, 64);
  memcpy(out, "fw 1.0", 6);
  return true;
}
int io_park(connid, const qyv_msg_fixed&) { return 0; }
void io_version(const zxo_component_version*) {}

void discard_log(const char*, void*) {}

const app_io_ops kIo = {io_send, io_preferred, io_forward, io_cached, io_partition, io_firmware, io_park, io_version};

struct Conn {
  app_data* ad = nullptr;
  evbuffer* in = nullptr;
};

void open_conn(Conn& c, int i) {
  c.ad = create_app_data(0, -1);
  if (c.ad != nullptr) c.ad->peer.pid = 100 + (i & 1);  // two processes
  c.in = evbuffer_new();
}

void close_conn(Conn& c, connid id, bool daemon_exit) {
  if (c.ad != nullptr) app_conn_closed(id, c.ad, daemon_exit);
  if (c.in != nullptr) evbuffer_free(c.in);
  c = Conn{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qyv_log_set_writer(discard_log, nullptr);  // lines are still formatted, not printed
  init_rsrc();
  set_app_io(&kIo);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<Conn, kConns> conns;
  std::array<connid, kConns> ids{};
  connid next_id = 1;
  for (int i = 0; i < kConns; ++i) {
    open_conn(conns[i], i);
    ids[i] = next_id++;
  }
  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    const int i = op & (kConns - 1);
    Conn& c = conns[i];
    switch ((op >> 2) & 3) {
      case 0: {  // bytes for this connection: 2-byte length, then the bytes
        if (size - pos < 2) break;
        size_t n = static_cast<size_t>(data[pos] | data[pos + 1] << 8);
        pos += 2;
        if (n > size - pos) n = size - pos;
        if (c.in != nullptr) evbuffer_add(c.in, data + pos, n);
        pos += n;
        break;
      }
      case 1:  // the daemon reads what it has
        for (int k = 0; k < 64 && c.ad != nullptr && daemon_app_readcb(ids[i], c.ad, c.in) > 0; ++k) {
        }
        break;
      case 2:  // the connection closes; a new one takes its place
        close_conn(c, ids[i], false);
        open_conn(c, i);
        ids[i] = next_id++;
        break;
      default:  // a server becomes usable or goes away
        g_preferred = !g_preferred;
        break;
    }
  }
  for (int i = 0; i < kConns; ++i) close_conn(conns[i], ids[i], false);
  g_preferred = false;
  rsrcs_flush();
  init_rsrc();
  memset(global_app, 0, sizeof global_app);
  glgn_info = glogin_info{};
  cleanup_ha_ops_list();
  clear_login_pending_list();
  return 0;
}
