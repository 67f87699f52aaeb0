// The connection errors met while asking an HSM for its information, as the device reports them.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "orvelant/cluster/vorlin_connection.h"

namespace orvelant::cluster {
namespace {

using connection::HsmConnectionError;
using HK = HsmConnectionError::Kind;

// Every kind: a lost or unready connection (connecting, disconnected, a login the fleet refused)
// is the device's Disconnected and drops the connection error; anything else is an internal
// error that holds it. Each conversion is logged at error level with the error's debug form.
TEST(DeviceInfoErrorFrom, LostConnectionsAreDisconnectedOthersInternal) {
  for (int k = 0; k <= static_cast<int>(connection::HsmConnectionErrorKinds::kLast); ++k) {
    const auto kind = static_cast<HK>(k);
    const HsmConnectionError error(kind);
    orvelant::testing::LogCapture logs(util::log::Level::Error);
    const core::DeviceInfoError mapped = device_info_error_from(error);
    SCOPED_TRACE(error.debug());
    EXPECT_NE(logs.all().find("HsmConnectionError received during get HSM info request. Error: " +
                              error.debug()),
              std::string::npos)
        << logs.all();
    if (kind == HK::ConnectingInProgress || kind == HK::Disconnected || kind == HK::Login) {
      EXPECT_EQ(mapped.kind(), core::DeviceInfoError::Kind::Device);
      EXPECT_EQ(mapped.display(),
                "Communication with the device was lost during the execution of the function.");
      EXPECT_EQ(mapped.inner()->display(), mapped.display());  // the common device error only
    } else {
      EXPECT_EQ(mapped.kind(), core::DeviceInfoError::Kind::UnexpectedError);
      ASSERT_NE(mapped.inner(), nullptr);
      EXPECT_EQ(mapped.inner()->display(), error.display());
      EXPECT_EQ(mapped.display(),
                "An unexpected error has occurred that indicates a bug with the Orvelant software. " +
                    error.display());
    }
  }
}

}  // namespace
}  // namespace orvelant::cluster
