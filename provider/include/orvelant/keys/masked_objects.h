// A key reaches another HSM of the cluster as a masked object: an opaque blob that an HSM makes by
// encrypting the key under the masking key the cluster's HSMs share, and that only an HSM of that
// cluster can load again. Extraction reads a key's masked object from the HSM that holds it;
// insertion loads one into another HSM under the same handle. Each is one request over the
// end-to-end channel of the management connection, on the connection and session handle given;
// neither chooses a connection, reads a session handle or reports into the metrics.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orvelant/core/common_errors.h"

namespace orvelant::connection {
class HsmConnection;
}

namespace orvelant::keys {

inline constexpr std::string_view kExtractMaskedObjectTarget =
    "orvelant_provider::zeph1::session::key_management::extract_masked_object::extract_masked_object_impl";
inline constexpr std::string_view kInsertMaskedObjectTarget =
    "orvelant_provider::zeph1::session::key_management::insert_masked_object::insert_masked_object_impl";

struct ExtractMaskedObjectErrorKinds {
  static constexpr std::string_view kTypeName = "ExtractMaskedObjectError";
  enum class Kind : uint8_t { InternalError, InvalidMaskedObjectLength };
  static constexpr Kind kLast = Kind::InvalidMaskedObjectLength;
  static constexpr core::KindRow kVariants[] = {
      core::wraps_error("InternalError"),
      core::system_row("InvalidMaskedObjectLength", "Length of the masked object returned is invalid"),
  };
};
using ExtractMaskedObjectError = core::ErrorFamily<ExtractMaskedObjectErrorKinds>;

struct InsertMaskedObjectErrorKinds {
  static constexpr std::string_view kTypeName = "InsertMaskedObjectError";
  enum class Kind : uint8_t { InsertMaskedObjectError };
  static constexpr Kind kLast = Kind::InsertMaskedObjectError;
  static constexpr core::KindRow kVariants[] = {core::wraps_error("InsertMaskedObjectError")};
};
using InsertMaskedObjectError = core::ErrorFamily<InsertMaskedObjectErrorKinds>;

class ExtractMaskedObject {
 public:
  virtual ~ExtractMaskedObject() = default;
  // The masked object of `key_handle` on that HSM.
  virtual asio::awaitable<std::expected<std::vector<uint8_t>, ExtractMaskedObjectError>> extract_masked_key_object(
      std::shared_ptr<connection::HsmConnection> hsm_connection, uint32_t session_handle, uint64_t key_handle) = 0;
};

class InsertMaskedObject {
 public:
  virtual ~InsertMaskedObject() = default;
  // Loads `masked_object` into that HSM under `key_handle`.
  virtual asio::awaitable<std::expected<void, InsertMaskedObjectError>> insert_masked_object(
      std::shared_ptr<connection::HsmConnection> hsm_connection, uint64_t key_handle,
      std::span<const uint8_t> masked_object, uint32_t session_handle) = 0;
};

// Hold no state.
class MaskedObjectExtractor final : public ExtractMaskedObject {
 public:
  asio::awaitable<std::expected<std::vector<uint8_t>, ExtractMaskedObjectError>> extract_masked_key_object(
      std::shared_ptr<connection::HsmConnection> hsm_connection, uint32_t session_handle,
      uint64_t key_handle) override;
};

// What becomes of a copy whose insertion timed out (the caller counted the HSM as missing it)
// when the HSM's answer that it took the copy comes after all: called on the connection's reader
// with the executor the insertion ran on, that connection and the handle; it only starts work
// (the copy is tombstoned there).
using LateCopy = std::function<void(asio::any_io_executor ex, std::shared_ptr<connection::HsmConnection> connection,
                                    uint64_t key_handle)>;

class MaskedObjectInserter final : public InsertMaskedObject {
 public:
  MaskedObjectInserter() = default;
  explicit MaskedObjectInserter(LateCopy late) : late_(std::move(late)) {}
  asio::awaitable<std::expected<void, InsertMaskedObjectError>> insert_masked_object(
      std::shared_ptr<connection::HsmConnection> hsm_connection, uint64_t key_handle,
      std::span<const uint8_t> masked_object, uint32_t session_handle) override;

 private:
  LateCopy late_;  // empty: a late answer is not listened for
};

}  // namespace orvelant::keys
