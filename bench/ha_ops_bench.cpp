// Cost of one cluster operation in the engine (its request creates the context, one reply makes
// the operation answer, the next time-out scan destroys it) while 1, 100 or 1000 other operations
// are live, next to one pending-request round trip of the core (record a forwarded request, match
// its reply). Connections are a transport that drops everything; the clock stands still.
#include <benchmark/benchmark.h>

#include <cstring>

#include "app_route.h"
#include "ha_ops.h"
#include "qyvd/daemon_log.h"

namespace {

void now(struct timeval* out) { *out = {1000, 0}; }
uint64_t wall_us() { return 1; }
bool e2e_handle(connid, uint32_t* h) {
  *h = 1;
  return true;
}
uint32_t e2e_send(connid, const qyv_msg_fixed&, const uint8_t*, uint32_t, uint32_t) { return 0; }
bool plain_send(connid, const uint8_t*, size_t) { return true; }
bool app_open(connid) { return true; }
bool app_send(connid, const uint8_t*, size_t) { return true; }
server_data_t* server_of_conn(connid) { return nullptr; }
connid worker_conn(server_data_t*) { return 0; }
const ha_io_ops kIo = {&now, &wall_us, &e2e_handle, &e2e_send, &plain_send, &app_open, &app_send, &server_of_conn,
                       &worker_conn};

// The first call (the request) records a node as outstanding; a reply answers the application.
int handler(ovlt_op_context* ctx, op_common_data* /*cdata*/) {
  if (ctx->sent_count == 0) {
    set_node_result(ctx, 0, RET_SENT_TO_SERVER);
    ctx->sent_count = 1;
    return 0;
  }
  set_node_result(ctx, 0, 0);
  create_std_response_for_ha_ctx(ctx, 0);
  send_status_to_app(ctx);
  return 0;
}
int timeout(ovlt_op_context*) { return -1; }
const ha_op_row kRow = {nullptr, nullptr, &timeout, nullptr, &handler};
constexpr uint16_t kOpcode = 15;

uint64_t request(connid app) {
  qyv_msg_fixed h{};
  h.msg_type = 'V';
  h.opcode = kOpcode;
  h.inconnid = app;
  op_common_data cd{};
  cd.header = h;
  cd.app_id = kNoApp;
  (void)ovlt_op_context_sm_handler(&h, &cd, OP_GSTATE_REQUEST);
  return h.op_ctx;
}

void quiet() {
  log_level = 0;
  set_ha_io(&kIo);
  set_ha_op_row_for_tests(kOpcode, &kRow);
}

void BM_EngineOperation(benchmark::State& state) {
  quiet();
  for (int i = 0; i < state.range(0); ++i) request(1);
  for (auto _ : state) {
    qyv_msg_fixed r{};
    r.op_ctx = request(2);
    op_common_data cd{};
    cd.header = r;
    benchmark::DoNotOptimize(ovlt_op_context_sm_handler(&r, &cd, OP_GSTATE_REPLY));
    handle_ha_ops_timeout();
  }
  cleanup_ha_ops_list();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineOperation)->Arg(1)->Arg(100)->Arg(1000);

void BM_PendingRequestRoundTrip(benchmark::State& state) {
  quiet();
  server_data_t s{};
  pthread_mutex_init(&s.synclock, nullptr);
  pthread_mutex_init(&s.pending_cmd_lock, nullptr);
  for (auto _ : state) {
    qyv_msg_fixed h{};
    h.msg_type = 86;
    h.opcode = 148;
    h.inconnid = 5;
    enqPendingReq(&s, 7, &h, 0);
    pending_req_info info;
    benchmark::DoNotOptimize(deqPendingReq(&s, h.pending_req.data, &info, true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PendingRequestRoundTrip);

}  // namespace

BENCHMARK_MAIN();
