/*
 * Wraps an OpenSSL secure-memory BIO that is used once: create() makes it, a writer fills it, and
 * get_buf() hands out the content and frees the BIO.
 */
#include "orvelant/crypto/mem_bio.h"

#include "orvelant/util/slice.h"

namespace orvelant::crypto {

std::expected<MemBio, OpenSslErrors> MemBio::create() {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio) return std::unexpected(OpenSslErrors::capture());
  return MemBio(std::move(bio));
}

std::expected<util::SecretVec, BioReadError> MemBio::get_buf() && {
  // Taking the BIO out of the object frees it on return. `data` points into its memory, so the
  // result must be built before this function ends.
  const BioPtr bio = std::move(p_);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length < 0) {
    return std::unexpected(BioReadError(BioReadError::Kind::InvalidDataLength, {length}));
  }
  auto slice = util::get_slice(reinterpret_cast<const uint8_t*>(data), static_cast<uint64_t>(length));
  if (!slice) {
    return std::unexpected(BioReadError(BioReadError::Kind::SliceExtractionError,
                                        util::to_byte_buffer_error(slice.error())));
  }
  return util::SecretVec::from(slice->value_or(std::span<const uint8_t>()));
}

}  // namespace orvelant::crypto
