// What a peer sends the q8z key exchange and certificate code. The first byte picks the path:
// a ServerECDHParams a client reads, parses and answers; a client point a server takes on one of
// its curves; a ServerDHParams (p, g, Ys) a client checks and answers; a Yc a server takes; a
// KEM public key to encapsulate to or a ciphertext to decapsulate; a list of curve or KEM ids;
// a certificate's DER with its extensions. A refusal is fine; a crash, a leak or a sanitizer
// report is not.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pq-crypto/q8z_pq_random.h"
#include "q8z/cert_chain.h"
#include "q8z/dhe.h"
#include "q8z/ecc.h"
#include "q8z/hash.h"
#include "q8z/mem.h"
#include "q8z/pkey.h"
#include "utils/q8z_safety.h"
#include "q8z/tls_kem.h"

namespace {

// Deterministic KEM draws, so that a crash reproduces from its input alone. (libcrypto's own
// generator serves the curve and DH keys.)
int counter_random(void *buf, uint32_t len) {
    // The counter keeps its value between calls and wraps from 255 to 0: starting from zero, two
    // draws of 32 bytes give 0 to 31 and then 32 to 63.
    static uint8_t next = 0;
    auto *p = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < len; ++i) p[i] = next++;
    return 0;
}

// Keys of our own side, built once and shared by all inputs, so no input pays for key generation.
// The process aborts if any of it cannot be made, since the paths below rely on it.
struct Setup {
    q8z_ecc_evp_params curves[4]{};
    q8z_dh_params dh{};
    q8z_kem_state kem{};
    Setup() {
        q8z_in_unit_test_set(true);
        if (q8z_mem_init() != 0 || q8z_fips_init() != 0 || q8z_set_rand_bytes_callback_for_testing(counter_random) != 0) {
            std::abort();
        }
        // One ephemeral key for each curve ecdhe_client_point can pick; the 4 here, the array size
        // and the modulus there must change together.
        for (size_t i = 0; i < 4; ++i) {
            curves[i].negotiated_curve = q8z_all_supported_curves_list[i];
            if (q8z_ecc_evp_generate_ephemeral_key(&curves[i]) != 0) std::abort();
        }
        // The ffdhe2048 group with a server key.
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY *params = nullptr;
        // A size of 0 makes OpenSSL take the length of the name with strlen. The const_cast only
        // fits the parameter type.
        OSSL_PARAM group[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("ffdhe2048"), 0),
                              OSSL_PARAM_construct_end()};
        BIGNUM *p = nullptr;
        // params and p start as null, so OpenSSL allocates both and they must be freed below.
        if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx) != 1 || EVP_PKEY_CTX_set_params(ctx, group) != 1 ||
            EVP_PKEY_paramgen(ctx, &params) != 1 || EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &p) != 1) {
            std::abort();
        }
        // p takes 256 bytes for this 2048-bit group. The 5 only fills the Ys place in the
        // conversion; our own key is generated afterwards, in dh.
        std::vector<uint8_t> p_bytes(static_cast<size_t>(BN_num_bytes(p))), g{2}, ys{5};
        BN_bn2bin(p, p_bytes.data());
        q8z_blob pb{}, gb{}, yb{};
        q8z_blob_init(&pb, p_bytes.data(), static_cast<uint32_t>(p_bytes.size()));
        q8z_blob_init(&gb, g.data(), 1);
        q8z_blob_init(&yb, ys.data(), 1);
        q8z_dh_params received{};
        // The group is loaded the way a client loads a server's parameters, then copied, and the
        // key is generated in the copy. The order matters: dh has no group until the copy is made.
        if (q8z_dh_p_g_Ys_to_dh_params(&received, &pb, &gb, &yb) != 0 || q8z_dh_params_copy(&received, &dh) != 0 ||
            q8z_dh_generate_ephemeral_key(&dh) != 0) {
            std::abort();
        }
        q8z_dh_params_free(&received);
        BN_free(p);
        EVP_PKEY_free(params);
        EVP_PKEY_CTX_free(ctx);
        // Our own Kyber key pair, for ciphertexts a peer sends.
        kem.kem = &q8z_kyber_512_r3;
        q8z_stuffer out{};
        // The call is made for the key pair it leaves in kem, which kem_messages decapsulates
        // with; the serialized public key itself is dropped.
        if (q8z_stuffer_growable_alloc(&out, 1024) != 0 || q8z_kem_send_public_key(&out, &kem) != 0) std::abort();
        q8z_stuffer_free(&out);
    }
};

Setup &setup() {
    // Built on the first call and kept until the process exits.
    static Setup s;
    return s;
}

// A read-only stuffer over the input.
struct In {
    q8z_stuffer s{};
    // libFuzzer forbids changing its input, so nothing run on s may write through this pointer.
    // The narrowing cast loses nothing, because the entry point refuses inputs over 10000 bytes.
    In(const uint8_t *data, size_t size) {
        if (q8z_stuffer_init_ro_from_string(&s, const_cast<uint8_t *>(data), static_cast<uint32_t>(size)) != 0) {
            std::abort();
        }
    }
};

// Takes the reply our side would send. The destructor frees it however the scope is left, so the
// callers need no cleanup of their own.
struct Out {
    q8z_stuffer s{};
    Out() {
        if (q8z_stuffer_growable_alloc(&s, 64) != 0) std::abort();
    }
    ~Out() { q8z_stuffer_free(&s); }
};

// Callers pass a zeroed blob and ignore the result of the exchange; if that allocated nothing,
// there is nothing to free here.
void free_secret(q8z_blob *b) {
    if (b->allocated != 0) q8z_free(b);
}

void ecdhe_server_params(const uint8_t *data, size_t size) {
    In in(data, size);
    q8z_blob to_verify{};
    q8z_ecdhe_raw_server_params raw{};
    // Reading only splits the message into its raw parts; parsing then builds the curve and the
    // peer's point from them. An early return here has no server parameters to free yet.
    if (q8z_ecc_evp_read_params(&in.s, &to_verify, &raw) != 0) return;
    q8z_ecc_evp_params server{};
    if (q8z_ecc_evp_parse_params(&raw, &server) == 0) {
        Out out;
        q8z_blob secret{};
        q8z_ecc_evp_compute_shared_secret_as_client(&server, &out.s, &secret);
        free_secret(&secret);
    }
    // Runs after a failed parse too, so that a partly filled structure is released.
    q8z_ecc_evp_params_free(&server);
}

void ecdhe_client_point(const uint8_t *data, size_t size) {
    if (size < 1) return;
    In in(data + 1, size - 1);
    q8z_blob secret{};
    // The byte before the point picks the server key, for example 6 % 4 = 2 takes curves[2]. That
    // key belongs to setup() and must not be freed here.
    q8z_ecc_evp_compute_shared_secret_as_server(&setup().curves[data[0] % 4], &in.s, &secret);
    free_secret(&secret);
}

// The body is three fields in the order p, g, Ys, each a two-byte length and that many bytes. An
// empty or cut-off field ends the run before the conversion.
void dh_server_params(const uint8_t *data, size_t size) {
    In in(data, size);
    q8z_blob fields[3]{};
    for (q8z_blob &f : fields) {
        uint16_t len = 0;
        if (q8z_stuffer_read_uint16(&in.s, &len) != 0) return;
        auto *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_read(&in.s, len));
        if (bytes == nullptr || len == 0) return;
        // The blob borrows the bytes the stuffer returned, so in has to outlive fields.
        q8z_blob_init(&f, bytes, len);
    }
    q8z_dh_params server{};
    if (q8z_dh_p_g_Ys_to_dh_params(&server, &fields[0], &fields[1], &fields[2]) == 0) {
        Out out;
        q8z_blob secret{};
        q8z_dh_compute_shared_secret_as_client(&server, &out.s, &secret);
        free_secret(&secret);
    }
    q8z_dh_params_free(&server);
}

void dh_client_value(const uint8_t *data, size_t size) {
    In in(data, size);
    q8z_blob secret{};
    // The rest of the input is the client's value, and the key it meets is the shared one from
    // setup().
    q8z_dh_compute_shared_secret_as_server(&setup().dh, &in.s, &secret);
    free_secret(&secret);
}

void kem_messages(const uint8_t *data, size_t size) {
    if (size < 1) return;
    In in(data + 1, size - 1);
    // The low bit picks the direction: 3 decapsulates with our key pair, 2 encapsulates to the
    // peer's key.
    if (data[0] & 1) {
        // A ciphertext for our key pair.
        q8z_kem_recv_ciphertext(&in.s, &setup().kem);
        return;
    }
    // A new state for each input, unlike our own key pair, so it is freed on both outcomes.
    q8z_kem_state peer{};
    peer.kem = &q8z_kyber_512_r3;
    if (q8z_kem_recv_public_key(&in.s, &peer) == 0) {
        Out out;
        q8z_kem_send_ciphertext(&out.s, &peer);
    }
    q8z_kem_free(&peer);
}

// The same bytes are read once as curve ids and then as KEM ids, so one input exercises both
// searches.
void id_lists(const uint8_t *data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    q8z_blob ids{};
    q8z_blob_init(&ids, copy.data(), static_cast<uint32_t>(copy.size()));
    q8z_ecc_evp_params chosen{};
    q8z_ecc_evp_find_supported_curve(&ids, &chosen);
    const q8z_kem_preferences &prefs = q8z_kem_preferences_pq_tls_1_0_2021_05;
    const uint8_t suites[3][2] = {{0xFF, 0x04}, {0xFF, 0x08}, {0xFF, 0x0C}};
    for (const auto &suite : suites) {
        // Reset for each suite, so a choice made for one is not carried to the next.
        const q8z_kem_params *kem = nullptr;
        q8z_choose_kem_with_peer_pref_list(suite, &ids, prefs.kems, prefs.kem_count, &kem);
    }
}

// The same DER goes first through the public key parser and then through the extension lookup,
// whether or not the key was accepted.
void certificate(const uint8_t *data, size_t size) {
    std::vector<uint8_t> der(data, data + size);
    q8z_blob blob{};
    q8z_blob_init(&blob, der.data(), static_cast<uint32_t>(der.size()));
    q8z_pkey key{};
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    // The key is put in a known empty state first, because it is freed even when parsing fails.
    q8z_pkey_zero_init(&key);
    q8z_asn1der_to_public_key_and_type(&key, &type, &blob);
    q8z_pkey_free(&key);

    q8z_cert cert{};
    // The certificate borrows the vector's memory, so der must outlive it and cert is not freed.
    cert.raw = blob;
    // The first two are the X.509 ids of subjectAltName and basicConstraints; the third is an
    // arbitrary id.
    for (const char *oid : {"2.5.29.17", "2.5.29.19", "1.2.3.4.5.6"}) {
        uint8_t value[256];
        // Goes in as the room in value and comes back as the length found, so it must be set again
        // for each id.
        uint32_t len = sizeof(value);
        bool critical = false;
        if (q8z_cert_get_x509_extension_value(&cert, reinterpret_cast<const uint8_t *>(oid), value, &len, &critical) ==
                0 &&
            len > 0) {
            uint8_t text[256];
            uint32_t text_len = sizeof(text);
            q8z_cert_get_utf8_string_from_extension_data(value, len, text, &text_len);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // At least one byte is needed to pick the path, and the upper bound keeps the 32-bit length
    // casts exact.
    if (size < 1 || size > 10000) {
        return 0;
    }
    // Called before the switch because the paths that use no shared key still need the library
    // initialised.
    setup();
    const uint8_t *body = data + 1;
    const size_t body_size = size - 1;
    // A first byte of 13 gives 6 and so the certificate path; 7 wraps to 0. The body may be empty,
    // and paths that read a selector byte from it check for that.
    switch (data[0] % 7) {
        case 0:
            ecdhe_server_params(body, body_size);
            break;
        case 1:
            ecdhe_client_point(body, body_size);
            break;
        case 2:
            dh_server_params(body, body_size);
            break;
        case 3:
            dh_client_value(body, body_size);
            break;
        case 4:
            kem_messages(body, body_size);
            break;
        case 5:
            id_lists(body, body_size);
            break;
        default:
            certificate(body, body_size);
            break;
    }
    return 0;
}
