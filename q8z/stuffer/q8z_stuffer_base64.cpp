// Base64 (RFC 4648 standard alphabet, padded) between stuffers.
#include <array>

#include "internal/macros.h"
#include "q8z/stuffer.h"

namespace {

// Converts between raw bytes and padded base64 text, consuming one stuffer and appending to
// another. Decoding takes four characters at a time through an inverse table built at compile time
// from the alphabet, and encoding takes three bytes at a time. Groups are written as they are
// processed, so output from earlier groups remains if a later one fails.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real digits map to 0 to 63, so 64 and 255 cannot be mistaken for one.
constexpr uint8_t kPad = 64;
constexpr uint8_t kInvalid = 255;

constexpr std::array<uint8_t, 256> make_inverse() {
    std::array<uint8_t, 256> t{};
    for (auto &v : t) {
        v = kInvalid;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        t[static_cast<uint8_t>(kAlphabet[i])] = i;
    }
    t['='] = kPad;
    return t;
}

constexpr std::array<uint8_t, 256> kInverse = make_inverse();

}  // namespace

extern "C" {

// The padding character counts as valid here, since it has its own table entry.
bool q8z_is_base64_char(unsigned char c) { return kInverse[c] != kInvalid; }

int q8z_stuffer_read_base64(q8z_stuffer *stuffer, q8z_stuffer *out) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_GUARD(q8z_stuffer_validate(out));
    // One to three trailing characters are left unread, and the call still succeeds.
    while (q8z_stuffer_data_available(stuffer) >= 4) {
        uint8_t group[4];
        Q8Z_GUARD(q8z_stuffer_read_bytes(stuffer, group, 4));
        const uint8_t c0 = kInverse[group[0]];
        const uint8_t c1 = kInverse[group[1]];
        const uint8_t c2 = kInverse[group[2]];
        const uint8_t c3 = kInverse[group[3]];

        if (c0 == kInvalid) {
            // Only a bad first character puts the group back, so the read cursor then stands at
            // the text that is not base64. The other errors leave the group consumed.
            Q8Z_GUARD(q8z_stuffer_rewind_read(stuffer, 4));
            Q8Z_BAIL(Q8Z_ERR_INVALID_BASE64);
        }
        Q8Z_ENSURE(c0 != kPad, Q8Z_ERR_INVALID_BASE64);
        Q8Z_ENSURE(c1 != kPad && c1 != kInvalid, Q8Z_ERR_INVALID_BASE64);
        Q8Z_ENSURE(c2 != kInvalid && c3 != kInvalid, Q8Z_ERR_INVALID_BASE64);

        uint8_t bytes = 3;
        if (c2 == kPad) {
            Q8Z_ENSURE(c3 == kPad, Q8Z_ERR_INVALID_BASE64);
            // Two digits carry 12 bits but only 8 are data, so the spare 4 must be zero: TQ==
            // decodes to 0x4D, while TR== is refused.
            Q8Z_ENSURE((c1 & 0x0F) == 0, Q8Z_ERR_INVALID_BASE64);
            bytes = 1;
        } else if (c3 == kPad) {
            // Three digits carry 18 bits for 16 of data, which leaves 2 spare bits that must be
            // zero.
            Q8Z_ENSURE((c2 & 0x03) == 0, Q8Z_ERR_INVALID_BASE64);
            bytes = 2;
        }
        // The marker value 64 would otherwise leak into the decoded bits.
        const uint8_t v2 = c2 == kPad ? 0 : c2;
        const uint8_t v3 = c3 == kPad ? 0 : c3;
        const uint8_t decoded[3] = {
            static_cast<uint8_t>((c0 << 2) | (c1 >> 4)),
            static_cast<uint8_t>(((c1 & 0x0F) << 4) | (v2 >> 2)),
            static_cast<uint8_t>(((v2 & 0x03) << 6) | v3),
        };
        Q8Z_GUARD(q8z_stuffer_write_bytes(out, decoded, bytes));
        if (bytes < 3) {
            break;  // a padded group ends the text
        }
    }
    return 0;
}

// The parameter roles are the reverse of the decoder's: here stuffer receives the text and in is
// consumed.
int q8z_stuffer_write_base64(q8z_stuffer *stuffer, q8z_stuffer *in) {
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_GUARD(q8z_stuffer_validate(in));
    auto ch = [](unsigned v) { return static_cast<uint8_t>(kAlphabet[v & 0x3F]); };
    while (q8z_stuffer_data_available(in) > 2) {
        uint8_t b[3];
        Q8Z_GUARD(q8z_stuffer_read_bytes(in, b, 3));
        // Splits 24 bits into four 6-bit digits: 4D 61 6E gives 19, 22, 5, 46, which is TWFu.
        const uint8_t text[4] = {ch(b[0] >> 2), ch(((b[0] & 3) << 4) | (b[1] >> 4)), ch(((b[1] & 0x0F) << 2) | (b[2] >> 6)),
                                 ch(b[2] & 0x3F)};
        Q8Z_GUARD(q8z_stuffer_write_bytes(stuffer, text, 4));
    }
    const uint32_t left = q8z_stuffer_data_available(in);
    if (left == 1) {
        uint8_t b0 = 0;
        Q8Z_GUARD(q8z_stuffer_read_uint8(in, &b0));
        // The low two bits of the byte become the top of the second digit: 0x4D gives 19 and 16,
        // hence TQ==.
        const uint8_t text[4] = {ch(b0 >> 2), ch((b0 << 4) & 0x30), '=', '='};
        Q8Z_GUARD(q8z_stuffer_write_bytes(stuffer, text, 4));
    } else if (left == 2) {
        uint8_t b[2];
        Q8Z_GUARD(q8z_stuffer_read_bytes(in, b, 2));
        const uint8_t text[4] = {ch(b[0] >> 2), ch(((b[0] & 3) << 4) | (b[1] >> 4)), ch((b[1] & 0x0F) << 2), '='};
        Q8Z_GUARD(q8z_stuffer_write_bytes(stuffer, text, 4));
    }
    return 0;
}

}  // extern "C"
