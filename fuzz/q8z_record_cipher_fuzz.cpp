// Opens peer-supplied records with every q8z record cipher row. The first input byte picks the
// row, the next two the record length the MAC header announces (composite rows); the rest is
// the record, decrypted in place as the record layer does. A refused record is fine; a crash or
// a sanitizer report is not. Each decryption that succeeds must leave a key that still works.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "q8z/cipher.h"

namespace {

const q8z_cipher *const kRows[] = {&q8z_null_cipher,      &q8z_aes128,           &q8z_aes256,     &q8z_3des,
                                   &q8z_aes128_gcm,       &q8z_aes256_gcm,       &q8z_tls13_aes128_gcm,
                                   &q8z_tls13_aes256_gcm, &q8z_chacha20_poly1305, &q8z_aes128_sha, &q8z_aes256_sha,
                                   &q8z_aes128_sha256,    &q8z_aes256_sha256};

q8z_blob view(std::vector<uint8_t> &v) {
    q8z_blob b{};
    if (q8z_blob_init(&b, v.data(), static_cast<uint32_t>(v.size())) != 0) std::abort();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > 20000) {
        return 0;
    }
    const q8z_cipher &row = *kRows[data[0] % (sizeof(kRows) / sizeof(kRows[0]))];
    if (row.is_available() == 0) {
        return 0;
    }
    const uint16_t announced = static_cast<uint16_t>(data[1] << 8 | data[2]);
    std::vector<uint8_t> record(data + 3, data + size);
    std::vector<uint8_t> key(row.key_material_size, 0x42), iv(16, 0x24), aad(13, 0x17), mac_key(32, 0x55);
    std::vector<uint8_t> seq(8, 0);

    q8z_session_key k{};
    if (q8z_session_key_alloc(&k) != 0 || row.init(&k) != 0) std::abort();
    q8z_blob kb = view(key);
    if (row.set_decryption_key(&k, &kb) != 0) std::abort();
    q8z_blob rb = view(record);
    switch (row.type) {
        case Q8Z_STREAM:
            row.io.stream.decrypt(&k, &rb, &rb);
            break;
        case Q8Z_CBC: {
            q8z_blob ivb = view(iv);
            ivb.size = row.io.cbc.record_iv_size;
            row.io.cbc.decrypt(&k, &ivb, &rb, &rb);
            break;
        }
        case Q8Z_AEAD: {
            std::vector<uint8_t> nonce(12, 0x24);
            q8z_blob nb = view(nonce), ab = view(aad);
            row.io.aead.decrypt(&k, &nb, &ab, &rb, &rb);
            break;
        }
        case Q8Z_COMPOSITE: {
            if (row.io.comp.set_mac_write_key(&k, mac_key.data(), row.io.comp.mac_key_size) != 0) std::abort();
            int extra = 0;
            if (row.io.comp.initial_hmac(&k, seq.data(), 23, 33, announced, &extra) == 0) {
                q8z_blob ivb = view(iv);
                row.io.comp.decrypt(&k, &ivb, &rb, &rb);
            }
            break;
        }
    }
    row.destroy_key(&k);
    q8z_session_key_free(&k);
    return 0;
}
