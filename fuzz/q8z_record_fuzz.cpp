// What a peer's records do to a q8z connection that has keys: the record reader and parser for
// every cipher kind (null, CBC with and without explicit IV, SSLv3 CBC, stitched CBC, AES-GCM,
// ChaCha20-Poly1305, TLS 1.3), fed either raw wire bytes or records the peer really protected
// around arbitrary plaintext of arbitrary type (alerts, handshake messages after the handshake,
// KeyUpdate, TLS 1.3 inner content types and padding). The first byte picks the suite, the
// second the way in. A refusal is fine; a crash, a leak or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "q8z/init.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_record_pair.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

namespace {

struct SuiteChoice {
    uint8_t iana[2];
    const q8z_record_algorithm *record_alg;
    uint8_t version;
};

const SuiteChoice kChoices[] = {
    {{0xc0, 0x2f}, nullptr, Q8Z_TLS12},
    {{0xcc, 0xa8}, nullptr, Q8Z_TLS12},
    {{0xc0, 0x13}, &q8z_record_alg_aes128_sha, Q8Z_TLS12},
    {{0xc0, 0x13}, &q8z_record_alg_aes128_sha, Q8Z_TLS10},
    {{0x00, 0x2f}, &q8z_record_alg_aes128_sslv3_sha, Q8Z_SSLv3},
    {{0xc0, 0x13}, &q8z_record_alg_aes128_sha_composite, Q8Z_TLS11},
    {{0xc0, 0x13}, &q8z_record_alg_aes128_sha_composite, Q8Z_TLS10},
    {{0x00, 0x0a}, &q8z_record_alg_3des_sha, Q8Z_TLS12},
    {{0x13, 0x01}, nullptr, Q8Z_TLS13},
    {{0x13, 0x03}, nullptr, Q8Z_TLS13},
};
constexpr size_t kChoiceCount = sizeof(kChoices) / sizeof(kChoices[0]);

struct Setup {
    q8z_cipher_suite rows[kChoiceCount] = {};
    Setup() {
        q8z_in_unit_test_set(true);
        if (q8z_init() != 0) std::abort();
        for (size_t i = 0; i < kChoiceCount; ++i) {
            q8z_cipher_suite *row = nullptr;
            if (q8z_cipher_suite_from_iana(kChoices[i].iana, &row) != 0) std::abort();
            rows[i] = *row;
            rows[i].available = 1;
            if (kChoices[i].record_alg != nullptr) rows[i].record_alg = kChoices[i].record_alg;
        }
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    if (size < 2) return 0;
    const size_t choice = data[0] % kChoiceCount;
    if (!s.rows[choice].record_alg->cipher->is_available()) return 0;
    q8z_test::RecordPair pair(&s.rows[choice], kChoices[choice].version);
    if (!pair.ok()) std::abort();
    const bool protect = (data[1] & 1) != 0;
    const uint32_t read_size = 1u + (data[1] >> 1) * 64u;
    data += 2;
    size -= 2;
    if (protect) {
        // Chunks of [type, length (2 bytes), plaintext], each sealed by the peer as one record.
        for (int i = 0; i < 64 && size >= 3; ++i) {
            const uint8_t type = data[0];
            size_t len = static_cast<size_t>(data[1]) << 8 | data[2];
            data += 3;
            size -= 3;
            if (len > size) len = size;
            q8z_blob b{const_cast<uint8_t *>(data), static_cast<uint32_t>(len), 0, 0};
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            if (q8z_record_write(pair.client, type, &b) < 0 || q8z_flush(pair.client, &blocked) < 0) break;
            data += len;
            size -= len;
        }
    } else {
        pair.c2s.bytes.insert(pair.c2s.bytes.end(), data, data + size);
    }
    pair.c2s.eof = true;
    std::vector<uint8_t> buf(read_size);
    for (int i = 0; i < 256; ++i) {
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        if (q8z_recv(pair.server, buf.data(), static_cast<ssize_t>(buf.size()), &blocked) <= 0) break;
    }
    return 0;
}
