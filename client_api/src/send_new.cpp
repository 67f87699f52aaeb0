// The second send entry: request numbering against the calling thread's record.
#include <unistd.h>

#include "internal.h"
#include "send_new.h"
#include "thread_table.h"

namespace vorlin::detail {

uint32_t next_request_number(cli_thread_info& rec, bool non_blocking) {
  if (non_blocking) {
    // Non-blocking numbers run from 0 below the blocking range and wrap back to 0.
    if (rec.nonblocking_req_id >= kBlockingFirstReqId) rec.nonblocking_req_id = 0;
    return rec.nonblocking_req_id++;
  }
  // Blocking numbers run from 0x40000000 and never reach 0xFFFFFFFF.
  if (rec.blocking_req_id == 0xFFFFFFFFu || rec.blocking_req_id < kBlockingFirstReqId)
    rec.blocking_req_id = kBlockingFirstReqId;
  return rec.blocking_req_id++;
}

uint32_t send_new_locked(api_request_desc* desc, uint8_t /*serveridx*/,
                         uint32_t (*with_record)(api_request_desc*, cli_thread_info&)) {
  if (!desc) return BRENNMOORVALEX_INVALID_MSG;
  if (desc->incnt > VORLIN_MAX_BUFFERS || desc->outcnt > VORLIN_MAX_BUFFERS) return BRENNMOORVALEX_INVALID_MSG;

  std::unique_lock<std::mutex> sync(sync_free_cli_th_tbl_lock);
  {
    std::lock_guard<std::mutex> g(cli_th_tbl_lock);
    if (!pzr_brennmoorvalex_cli_threads_table) return BRENNMOORVALEX_SOCKET_CONNECT;
  }
  cli_thread_info* rec = get_thread_info();
  if (!rec) {
    if (pzr_brennmoorvalex_cli_register_thread() != 0) return BRENNMOORVALEX_SOCKET_CONNECT;
    rec = get_thread_info();
    if (!rec) return 0xFFFFFFFFu;
  }
  if (rec->sock < 0) return BRENNMOORVALEX_SOCKET_CONNECT;

  uint32_t rc;
  {
    std::unique_lock<std::mutex> rl(rec->lock);
    sync.unlock();
    rc = with_record(desc, *rec);
  }
  drop_foreign_thread_records();
  return rc;
}

}  // namespace vorlin::detail
