// A session whose operations all answer "not implemented", for test doubles that implement the
// few operations a test needs (ScriptedSession). Each asynchronous operation answers the error of
// its interface that carries Provider(OperationNotImplemented) with the operation's name; the
// logins answer LoginError::NotImplemented. The defaults of the interfaces themselves stay as they
// are; session information, the session type, close_session and debug are the deriving session's
// own. The provider's own session derives from core::Session directly, so that an operation added
// to the interface cannot go unimplemented there.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvelant/core/not_implemented.h"
#include "orvelant/core/session.h"

namespace orvelant::testing {

using namespace orvelant::core;  // NOLINT(google-build-using-namespace): test helper
using core::not_implemented;

// A return type written in parentheses when it has commas.
template <typename T>
struct ParenType;
template <typename T>
struct ParenType<void(T)> {
  using type = T;
};
template <typename T>
using paren_t = typename ParenType<T>::type;
#define ORV_TYPE(T) paren_t<void(T)>

class UnimplementedSession : public Session {
 public:
  // Declared here, defined once in unimplemented_session.cpp (the list is in
  // unimplemented_session_stubs.inc).
#define ORV_STUB_ASYNC(Ret, name, ...) ORV_TYPE(Ret) name(__VA_ARGS__) override;
#define ORV_STUB_SYNC(Ret, name, ...) ORV_TYPE(Ret) name(__VA_ARGS__) override;
#include "unimplemented_session_stubs.inc"
#undef ORV_STUB_ASYNC
#undef ORV_STUB_SYNC

  // Authentication
  AsyncResult<void, LoginError> login(const AuthenticationStrategy&) override;
  AsyncResult<void, LoginError> login_with_mfa(const AuthenticationStrategy&,
                                               std::unique_ptr<MfaStrategy>) override;
  AsyncResult<void, LoginHsmError> login_get_any_error(const AuthenticationStrategy&) override;
  AsyncResult<void, LoginHsmError> login_with_mfa_get_any_error(
      const AuthenticationStrategy&, std::unique_ptr<MfaStrategy>) override;
  // UserManagement
  std::unique_ptr<CreateUserOperationBuilder> create_user_operation_builder() override;
  std::unique_ptr<ModifyUserOperationBuilder> modify_user_operation_builder() override;
  std::unique_ptr<DeleteUserOperationBuilder> delete_user_operation_builder() override;
  std::unique_ptr<ListUsersOperationBuilder> list_users_operation_builder() override;
  std::unique_ptr<ActivateClusterOperationBuilder> activate_cluster_operation_builder() override;
};

#undef ORV_TYPE

}  // namespace orvelant::testing
