// A memory BIO whose buffer lives in libcrypto's secure heap, for encoders that write key material.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/util/secret.h"

namespace orvelant::crypto {

// Reading a memory BIO's contents failed.
struct BioReadErrorKinds {
  static constexpr std::string_view kTypeName = "BioReadError";
  enum class Kind : uint8_t { InvalidDataLength /* length */, SliceExtractionError /* inner */ };
  static constexpr Kind kLast = Kind::SliceExtractionError;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("InvalidDataLength", "Failed to convert data length {} to u64.", true),
      {"SliceExtractionError", "{inner}", core::CauseRule::Inner, core::RetryRule::No,
       core::SourceRule::None},
  };
};
using BioReadError = core::ErrorFamily<BioReadErrorKinds>;

class MemBio {
 public:
  static std::expected<MemBio, OpenSslErrors> create();
  BIO* get() const { return p_.get(); }
  // The bytes written so far, copied into wiped memory; the BIO is freed in every case.
  std::expected<util::SecretVec, BioReadError> get_buf() &&;

 private:
  explicit MemBio(BioPtr p) : p_(std::move(p)) {}
  BioPtr p_;
};

}  // namespace orvelant::crypto
