// The triple-DES stream operations of a provider session: ECB and CBC on the cipher frame, with
// and without PKCS#7 padding. Every request (and the key check) runs through the triple-DES
// runners (des3_util.h): under the key's operation tracking, retried after a key renewal when the
// HSM refuses the key for too many records and `triple_des_key_reuse` is on.
#pragma once

#include <memory>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/core/symmetric.h"

namespace orvelant::ops::cipher {

core::Des3Ecb::Result des3_ecb_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       bool padded);
core::Des3Ecb::Result des3_ecb_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       bool padded);
core::Des3Cbc::Result des3_cbc_encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       core::Iv8 iv, bool padded);
core::Des3Cbc::Result des3_cbc_decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                       core::Iv8 iv, bool padded);

}  // namespace orvelant::ops::cipher
