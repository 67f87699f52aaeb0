// A crypto user's session of the test process itself through qyv_client_daemon against a
// three-node simulated cluster: the tools' own functions (qtbench's catalogue, selfcheck's tests)
// run in the test, over the tools' socket build of the client API; the daemon and the cluster are
// processes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon_app_support.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_session.h"

namespace tooltest {

inline const std::string kUser = "crypto_user";
inline const std::string kPassword = "cu-pass-1234";

struct ToolSession {
  // `daemon`: settings of the daemon's configuration over the tests' own (block, field, value).
  explicit ToolSession(int fips = 0, const nlohmann::json& daemon = nlohmann::json::object())
      : rig(fips, kUser, kPassword, daemon) {
    if (!rig.ready) return;
    // The client library finds its daemon through the environment.
    for (const std::string& e : rig.d.client_env) {
      const size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (Vqx2Initialize3(0, 0, "PARTITION_1", &app) != 0 || Vqx2OpenSession2(app, &session) != 0) return;
    login = Vqx2LoginHSM2(session, QD_CRYPTO_USER, kUser.c_str(), static_cast<uint32_t>(kUser.size()),
                          reinterpret_cast<const uint8_t*>(kPassword.c_str()), static_cast<uint32_t>(kPassword.size()),
                          nullptr);
    ready = login == 0;
  }
  ~ToolSession() {
    if (session != 0) {
      Vqx2LogoutHSM2(session);
      Vqx2CloseSession(session);
    }
    if (app != 0) Vqx2Shutdown2(app);
  }
  ToolSession(const ToolSession&) = delete;
  ToolSession& operator=(const ToolSession&) = delete;

  qyvtest::ToolCluster rig;
  uint32_t app = 0, session = 0, login = 0;
  bool ready = false;
};

}  // namespace tooltest
