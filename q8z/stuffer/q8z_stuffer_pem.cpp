// PEM: the DER bytes of one labelled block, read out of PEM text.
#include <cstring>

#include "internal/macros.h"
#include "q8z/stuffer.h"

namespace {

// Turns one labelled PEM block into DER bytes appended to an output stuffer. A begin line is
// matched, the base64 body is decoded in batches, and an end line with the same keyword must
// follow; the three steps share the input's read cursor, so they work only in that order. The
// private key reader tries several keywords in turn and moves the input back between failed
// attempts.
constexpr uint32_t kMaxDashes = 64;
// A multiple of four, so a full batch never splits a base64 group: 64 characters decode to 48
// bytes.
constexpr uint32_t kBase64Batch = 64;

// Text before the first dash is skipped, but that dash must open the wanted line: a stray dash
// earlier on fails the marker check instead of resuming the search.
int read_encapsulation_line(q8z_stuffer *pem, const char *marker, const char *keyword, bool is_end) {
    Q8Z_GUARD(q8z_stuffer_skip_to_char(pem, '-'));
    Q8Z_GUARD(q8z_stuffer_skip_expected_char(pem, '-', 1, kMaxDashes, nullptr));
    Q8Z_GUARD(q8z_stuffer_read_expected_str(pem, marker));
    Q8Z_GUARD(q8z_stuffer_read_expected_str(pem, keyword));
    // Needing a dash right after the keyword refuses longer labels: CERTIFICATE does not accept
    // CERTIFICATE REQUEST.
    Q8Z_GUARD(q8z_stuffer_skip_expected_char(pem, '-', 1, kMaxDashes, nullptr));
    // End dashes that ran straight into the next block's begin dashes were taken together:
    // give one back so that the next begin line finds its "-".
    if (is_end && q8z_stuffer_peek_check_for_str(pem, "BEGIN ") == 0) {
        Q8Z_GUARD(q8z_stuffer_rewind_read(pem, 1));
    }
    Q8Z_GUARD(q8z_stuffer_skip_whitespace(pem, nullptr));
    return 0;
}

}  // namespace

extern "C" {

int q8z_stuffer_pem_read_begin(q8z_stuffer *pem, const char *keyword) {
    return read_encapsulation_line(pem, "BEGIN ", keyword, false);
}

int q8z_stuffer_pem_read_end(q8z_stuffer *pem, const char *keyword) {
    return read_encapsulation_line(pem, "END ", keyword, true);
}

int q8z_stuffer_pem_read_contents(q8z_stuffer *pem, q8z_stuffer *asn1) {
    Q8Z_GUARD(q8z_stuffer_validate(pem));
    Q8Z_GUARD(q8z_stuffer_validate(asn1));
    uint8_t batch_mem[kBase64Batch];
    q8z_blob batch_blob{};
    Q8Z_GUARD(q8z_blob_init(&batch_blob, batch_mem, sizeof(batch_mem)));
    q8z_stuffer batch{};
    Q8Z_GUARD(q8z_stuffer_init(&batch, &batch_blob));

    while (true) {
        // A body that ends without a dash is an error, so truncated text is not accepted as a
        // complete block.
        Q8Z_ENSURE(q8z_stuffer_data_available(pem) > 0, Q8Z_ERR_STUFFER_OUT_OF_DATA);
        const uint8_t c = pem->blob.data[pem->read_cursor];
        if (c == '-') {
            // The dash is left unread for the end line, and whatever the last batch holds is
            // decoded here.
            return q8z_stuffer_read_base64(&batch, asn1);
        }
        pem->read_cursor++;
        if (!q8z_is_base64_char(c)) {
            continue;  // line breaks, indentation and stray bytes inside the body
        }
        // A full batch waits until one more character comes: the 65th triggers decoding of the
        // first 64, then the batch is reset to make room for it.
        if (q8z_stuffer_data_available(&batch) == kBase64Batch) {
            Q8Z_GUARD(q8z_stuffer_read_base64(&batch, asn1));
            Q8Z_GUARD(q8z_stuffer_rewrite(&batch));
        }
        Q8Z_GUARD(q8z_stuffer_write_uint8(&batch, c));
    }
}

int q8z_stuffer_data_from_pem(q8z_stuffer *pem, q8z_stuffer *asn1, const char *keyword) {
    Q8Z_ENSURE_REF(keyword);
    Q8Z_GUARD(q8z_stuffer_pem_read_begin(pem, keyword));
    Q8Z_GUARD(q8z_stuffer_pem_read_contents(pem, asn1));
    Q8Z_GUARD(q8z_stuffer_pem_read_end(pem, keyword));
    return 0;
}

int q8z_stuffer_certificate_from_pem(q8z_stuffer *pem, q8z_stuffer *asn1) {
    return q8z_stuffer_data_from_pem(pem, asn1, "CERTIFICATE");
}

int q8z_stuffer_dhparams_from_pem(q8z_stuffer *pem, q8z_stuffer *asn1) {
    return q8z_stuffer_data_from_pem(pem, asn1, "DH PARAMETERS");
}

int q8z_stuffer_private_key_from_pem(q8z_stuffer *pem, q8z_stuffer *asn1) {
    Q8Z_GUARD(q8z_stuffer_validate(pem));
    Q8Z_GUARD(q8z_stuffer_validate(asn1));

    if (q8z_stuffer_data_from_pem(pem, asn1, "RSA PRIVATE KEY") == 0) {
        return 0;
    }

    Q8Z_GUARD(q8z_stuffer_reread(pem));
    Q8Z_GUARD(q8z_stuffer_reread(asn1));
    // EC keys may come after their parameters block, which is read and dropped.
    if (q8z_stuffer_data_from_pem(pem, asn1, "EC PARAMETERS") < 0) {
        // Rewind only on failure: after a parameters block the cursor has to stay behind it, where
        // the key's begin line follows.
        Q8Z_GUARD(q8z_stuffer_reread(pem));
    }
    // Drops the parameters' DER, so that the output holds nothing but the key.
    Q8Z_GUARD(q8z_stuffer_wipe(asn1));
    if (q8z_stuffer_data_from_pem(pem, asn1, "EC PRIVATE KEY") == 0) {
        return 0;
    }

    Q8Z_GUARD(q8z_stuffer_reread(pem));
    Q8Z_GUARD(q8z_stuffer_reread(asn1));
    return q8z_stuffer_data_from_pem(pem, asn1, "PRIVATE KEY");
}

}  // extern "C"
