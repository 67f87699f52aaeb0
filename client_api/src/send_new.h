// Shared frame of the second send entry: argument checks, table and record lookup under the
// table locks, then a build-specific step run under the record's mutex, then fork clean-up.
#pragma once

#include "thread_table.h"

namespace vorlin::detail {

// The next request number of the calling thread's record (record mutex held).
uint32_t next_request_number(cli_thread_info& rec, bool non_blocking);

uint32_t send_new_locked(api_request_desc* desc, uint8_t serveridx,
                         uint32_t (*with_record)(api_request_desc*, cli_thread_info&));

}  // namespace vorlin::detail
