// The error of an operation that is not implemented, in the error type E the operation answers
// with: Provider(OperationNotImplemented) with the operation's name, carried as each error type
// carries a provider error.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvelant/core/session.h"

namespace orvelant::core {

// The error E an operation that is not implemented answers with.
template <typename E>
E not_implemented(std::string_view what) {
  CommonProviderError p(CommonProviderError::Kind::OperationNotImplemented,
                        {Arg::name(std::string(what))});
  if constexpr (std::is_same_v<E, CommonProviderError>) {
    return p;
  } else if constexpr (std::is_same_v<E, DigestError>) {
    return DigestError(DigestError::Kind::ProviderError, {p.display()});
  } else if constexpr (std::is_same_v<E, Error>) {
    return Error(p);
  } else if constexpr (std::is_constructible_v<E, CommonProviderError>) {
    return E(std::move(p));
  } else if constexpr (requires { E::Kind::Internal; }) {
    return E(E::Kind::Internal, Error(std::move(p)));
  } else {
    return E(E::Kind::InternalError, Error(std::move(p)));
  }
}

}  // namespace orvelant::core
