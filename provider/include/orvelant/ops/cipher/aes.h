// The AES stream operations of a provider session: ECB, CBC and CTR on the cipher frame (requests
// cut at the mode's limit as chunks arrive, IVs and counters chained from request to request),
// and GCM, whose updates only collect and whose final step sends the whole message in one request.
// Each returns the streams or the set-up error of its core interface (core/symmetric.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/symmetric.h"

namespace orvelant::ops::cipher {

core::AesEcb::Result aes_ecb_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     bool padded);
core::AesEcb::Result aes_ecb_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     bool padded);

core::AesCbc::Result aes_cbc_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     core::Iv16 iv, bool padded);
core::AesCbc::Result aes_cbc_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     core::Iv16 iv, bool padded);

// `counter_bits` must be 32: the last four bytes of the block are its big-endian block counter.
core::AesCtr::Result aes_ctr_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     uint64_t counter_bits, std::optional<core::Iv16> counter_block);
core::AesCtr::Result aes_ctr_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                     uint64_t counter_bits, std::optional<core::Iv16> counter_block);

// `iv_in_data`: the IV travels in front of the cipher text (the HSM-IV variants); encryption
// takes no IV but twelve zero bytes (the HSM chooses it), decryption an IV of 12 bytes (empty:
// none given).
core::AesGcm::EncryptResult encrypt_aes_gcm_unified(std::shared_ptr<cluster::VorlinSession> session,
                                                    const core::Key& key, std::optional<core::Bytes> iv,
                                                    core::Bytes aad, std::optional<uint64_t> tag_len_bits,
                                                    bool iv_in_data);
core::AesGcm::DecryptResult decrypt_aes_gcm_unified(std::shared_ptr<cluster::VorlinSession> session,
                                                    const core::Key& key, core::Bytes iv, core::Bytes aad,
                                                    std::optional<uint64_t> tag_len_bits, bool iv_in_data);

}  // namespace orvelant::ops::cipher
