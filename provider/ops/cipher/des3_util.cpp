// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release of the header's request coroutine (a false report; the frames are allocated and freed by
// the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelant/ops/cipher/des3_util.h"

namespace orvelant::ops::cipher {

bool is_too_many_records(const connection::HsmConnectionError& error) {
  if (error.kind() != connection::HsmConnectionError::Kind::ServerResponseError) return false;
  const auto* firmware = dynamic_cast<const zeph1::FirmwareError*>(error.inner());
  return firmware != nullptr && firmware->kind() == zeph1::FirmwareError::Kind::TooManyRecords;
}

std::expected<zeph1::HsmRequest, core::Error> copy_des3_request(const zeph1::HsmRequest& request) {
  auto copy = zeph1::HsmRequest::create(request.header(), util::ByteBuf::copy_of(request.extended_header()),
                                        util::ByteBuf::copy_of(request.payload()));
  if (!copy) return std::unexpected(core::Error(std::move(copy).error()));
  return std::move(*copy);
}

}  // namespace orvelant::ops::cipher
