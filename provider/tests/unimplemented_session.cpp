// The bodies of UnimplementedSession, compiled once for every test program and benchmark that
// uses it (each is a coroutine, costly to compile in every includer).
#include "unimplemented_session.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvelant::testing {

namespace {

// A user operation that takes its properties (a password is wiped with the builder) and answers
// "not implemented" from its commit.
template <typename Output, typename E>
class UnimplementedUserOperation final : public UserOperationBuilder<Output, E> {
 public:
  explicit UnimplementedUserOperation(std::string_view name) : name_(name) {}
  // Accepts any attribute, repeats included, and stores nothing, so a test that uses this builder
  // gets its failure from commit and not from here.
  std::expected<void, AddUserAttributeError> add_attribute(UserAttribute) override { return {}; }
  AsyncResult<Output, E> commit() override {
    // The coroutine reads name_ through `this`, so the builder has to stay alive until the body
    // has run.
    co_return std::unexpected(not_implemented<E>(name_));
  }

 private:
  std::string name_;
};

}  // namespace

// The header undefines its own ORV_TYPE at its end, so the macro is defined again here for the two
// stub macros below.
#define ORV_TYPE(T) paren_t<void(T)>
// The error type comes from the result's value_type, and #name turns the operation's own name into
// the text: an entry called `foo` answers not_implemented with "foo". The co_return makes each
// body a coroutine.
#define ORV_STUB_ASYNC(Ret, name, ...)                                                     \
  auto UnimplementedSession::name(__VA_ARGS__)->ORV_TYPE(Ret) {                            \
    co_return std::unexpected(                                                             \
        not_implemented<typename ORV_TYPE(Ret)::value_type::error_type>(#name));           \
  }
// Here Ret is itself the expected type, so error_type is read from it directly, and a plain return
// keeps the body an ordinary function.
#define ORV_STUB_SYNC(Ret, name, ...)                                                      \
  auto UnimplementedSession::name(__VA_ARGS__)->ORV_TYPE(Ret) {                            \
    return std::unexpected(not_implemented<typename ORV_TYPE(Ret)::error_type>(#name));    \
  }
#include "unimplemented_session_stubs.inc"
#undef ORV_STUB_ASYNC
#undef ORV_STUB_SYNC
#undef ORV_TYPE

// Authentication
AsyncResult<void, LoginError> UnimplementedSession::login(const AuthenticationStrategy&) {
  // Built straight from the kind and not through not_implemented, so no operation name is passed
  // along.
  co_return std::unexpected(LoginError(LoginError::Kind::NotImplemented));
}
AsyncResult<void, LoginError> UnimplementedSession::login_with_mfa(const AuthenticationStrategy&,
                                                                   std::unique_ptr<MfaStrategy>) {
  // The strategy is taken by value: the call consumes it and destroys it unused.
  co_return std::unexpected(LoginError(LoginError::Kind::NotImplemented));
}
AsyncResult<void, LoginHsmError> UnimplementedSession::login_get_any_error(
    const AuthenticationStrategy&) {
  co_return std::unexpected(LoginHsmError(LoginHsmError::Kind::NotImplemented));
}
AsyncResult<void, LoginHsmError> UnimplementedSession::login_with_mfa_get_any_error(
    const AuthenticationStrategy&, std::unique_ptr<MfaStrategy>) {
  co_return std::unexpected(LoginHsmError(LoginHsmError::Kind::NotImplemented));
}

// UserManagement
std::unique_ptr<CreateUserOperationBuilder> UnimplementedSession::create_user_operation_builder() {
  // Making the builder succeeds; the error comes from its commit. The name is written by hand
  // because the method's own name has the `_operation_builder` suffix.
  return std::make_unique<UnimplementedUserOperation<void, CreateUserError>>("create_user");
}
std::unique_ptr<ModifyUserOperationBuilder> UnimplementedSession::modify_user_operation_builder() {
  return std::make_unique<UnimplementedUserOperation<void, ModifyUserError>>("modify_user");
}
std::unique_ptr<DeleteUserOperationBuilder> UnimplementedSession::delete_user_operation_builder() {
  return std::make_unique<UnimplementedUserOperation<void, DeleteUserError>>("delete_user");
}
std::unique_ptr<ListUsersOperationBuilder> UnimplementedSession::list_users_operation_builder() {
  // The only builder here whose commit has a non-void output; it still answers an error and never
  // a list.
  return std::make_unique<UnimplementedUserOperation<std::vector<User>, ListUsersError>>(
      "list_users");
}
std::unique_ptr<ActivateClusterOperationBuilder>
UnimplementedSession::activate_cluster_operation_builder() {
  // Activation uses the general Error, where the other builders name an error type of their own.
  return std::make_unique<UnimplementedUserOperation<void, Error>>("activate_cluster");
}

}  // namespace orvelant::testing
