// Certificate chains and keys: loading from PEM, the leaf's names, chain and certificate
// accessors, and the X.509 extension readers.
#include "q8z/cert_chain.h"

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/openssl_ptr.h"
#include "internal/macros.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"

namespace {

// The scratch stuffer that receives each certificate's DER.
constexpr uint32_t kCertScratchSize = 2048;

// Allocates raw bytes for one T and assigns an empty value, so every pointer in the new object
// starts null. The cleanup code relies on this to tell parts that were built from parts that were
// not. The object belongs to the caller and goes back through free_object.
template <class T>
int alloc_object(T **out) {
    q8z_blob mem{};
    Q8Z_GUARD(q8z_alloc(&mem, sizeof(T)));
    *out = reinterpret_cast<T *>(mem.data);
    **out = T{};
    return 0;
}

// T must be the type the object was allocated as, because the size handed back is sizeof(T), the
// same size alloc_object asked for.
template <class T>
int free_object(T **p) {
    return q8z_free_object(reinterpret_cast<uint8_t **>(p), sizeof(T));
}

// Frees a stuffer on every path.
struct stuffer_guard {
    // Cleared from the start, since the destructor also runs when the call meant to fill the
    // stuffer has failed.
    q8z_stuffer s{};
    ~stuffer_guard() { q8z_stuffer_free(&s); }
};

// Frees a key object on every path.
struct pkey_guard {
    q8z_pkey key{};
    ~pkey_guard() { q8z_pkey_free(&key); }
};

// Frees the bytes of each name first and then the array, which holds the blobs themselves. A null
// array is accepted, so a partly built record can be released. Slots with allocated 0, such as the
// empty names push_name stores, own nothing and are skipped.
int free_name_array(q8z_array **names) {
    if (*names == nullptr) {
        return 0;
    }
    uint32_t count = 0;
    Q8Z_GUARD(q8z_array_num_elements(*names, &count));
    for (uint32_t i = 0; i < count; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(*names, i, &element));
        auto *name = static_cast<q8z_blob *>(element);
        if (name->allocated != 0) {
            Q8Z_GUARD(q8z_free(name));
        }
    }
    return q8z_array_free_p(names);
}

// Leaves the blob empty, so a second call does nothing and the blob can be filled again. A blob
// with allocated 0 is cleared without freeing what it points to.
int free_owned(q8z_blob *b) {
    if (b->allocated != 0) {
        Q8Z_GUARD(q8z_free(b));
    }
    *b = q8z_blob{};
    return 0;
}

// Appends a lower-cased copy of the bytes to a name array; a slot that cannot be had fails with
// slot_error.
int push_name(q8z_array *names, const uint8_t *bytes, uint32_t len, int slot_error) {
    // The slot joins the array before its bytes exist. It is cleared right after, so that if the
    // allocation below fails, free_name_array finds an empty blob there and not leftover contents.
    void *element = nullptr;
    if (q8z_array_pushback(names, &element) != 0 || element == nullptr) {
        Q8Z_BAIL(slot_error);
    }
    auto *name = static_cast<q8z_blob *>(element);
    *name = q8z_blob{};
    // An empty name keeps its slot and therefore still counts as an element of the array.
    if (len == 0) {
        return 0;
    }
    Q8Z_GUARD(q8z_alloc(name, len));
    std::memcpy(name->data, bytes, len);
    return q8z_blob_char_to_lower(name);
}

// ASCII case-insensitive equality over the whole length (an embedded NUL byte compares as a
// byte; it does not end the comparison).
bool names_equal(const q8z_blob *a, const q8z_blob *b) {
    // Names of different length can't match. There is no wildcard handling either: a stored name
    // starting with "*." equals just that same text.
    if (a->size != b->size) {
        return false;
    }
    for (uint32_t i = 0; i < a->size; ++i) {
        // Only the 26 ASCII capitals are folded, independent of locale: 'A' (65) becomes 'a' (97),
        // and bytes above 127 compare as they are.
        auto lower = [](uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; };
        if (lower(a->data[i]) != lower(b->data[i])) {
            return false;
        }
    }
    return true;
}

// Gives 1 at the first equal name and 0 when none is equal, so 0 here means "no match" and not
// success. A null argument or a failed array call is an error, separate from both. The const_cast
// is there because the array functions take a non-const pointer.
int name_array_matches(const q8z_array *names, const q8z_blob *dns_name) {
    Q8Z_ENSURE_REF(names);
    Q8Z_ENSURE_REF(dns_name);
    auto *array = const_cast<q8z_array *>(names);
    uint32_t count = 0;
    Q8Z_GUARD(q8z_array_num_elements(array, &count));
    for (uint32_t i = 0; i < count; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(array, i, &element));
        if (names_equal(static_cast<const q8z_blob *>(element), dns_name)) {
            return 1;
        }
    }
    return 0;
}

// Appends the leaf's DNS alternative names to san_names. The decoded list is freed on return,
// along with the strings in it, which is why push_name has to copy the bytes.
int load_sans(q8z_cert_chain_and_key *chain_and_key, X509 *leaf) {
    Q8Z_ENSURE_REF(chain_and_key->san_names);
    q8z::general_names_ptr names(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
    // A certificate without the extension ends up here, and that is success with no names added.
    if (names == nullptr) {
        return 0;
    }
    const int count = sk_GENERAL_NAME_num(names.get());
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name == nullptr || name->type != GEN_DNS) {
            continue;  // IP addresses, URIs and the rest are not host names
        }
        const ASN1_IA5STRING *dns = name->d.dNSName;
        // The length is taken from the ASN.1 string and not from a terminator, so a name with a
        // NUL byte inside is stored whole and can't pass for its shorter prefix in names_equal.
        Q8Z_GUARD(push_name(chain_and_key->san_names, ASN1_STRING_get0_data(dns),
                            static_cast<uint32_t>(ASN1_STRING_length(dns)), Q8Z_ERR_NULL_SANS));
    }
    return 0;
}

// Appends every usable common name of the subject, in the order they appear. The subject belongs
// to the certificate and must not be freed here.
int load_cns(q8z_cert_chain_and_key *chain_and_key, X509 *leaf) {
    Q8Z_ENSURE_REF(chain_and_key->common_names);
    X509_NAME *subject = X509_get_subject_name(leaf);
    if (subject == nullptr) {
        return 0;
    }
    int index = -1;
    // The search resumes after the given index, so -1 starts at the first entry and each hit is
    // the starting point for the next round. A negative result ends the loop.
    while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, index);
        ASN1_STRING *data = entry == nullptr ? nullptr : X509_NAME_ENTRY_get_data(entry);
        if (data == nullptr) {
            continue;
        }
        unsigned char *utf8 = nullptr;
        // Subject strings come in several ASN.1 encodings; converting to UTF-8 makes their bytes
        // comparable with a host name. The result is a new buffer that must be released on each
        // path. Entries that fail to convert or are empty are skipped and do not fail the load.
        const int len = ASN1_STRING_to_UTF8(&utf8, data);
        if (len <= 0) {
            OPENSSL_free(utf8);
            continue;
        }
        // The result is held back until the buffer is freed; guarding the call directly would leak
        // utf8 on failure.
        const int rc = push_name(chain_and_key->common_names, utf8, static_cast<uint32_t>(len), Q8Z_ERR_NULL_CN_NAME);
        OPENSSL_free(utf8);
        Q8Z_GUARD(rc);
    }
    return 0;
}

// The value of the certificate's extension with the given OID (dotted text or a libcrypto
// name); value may be null to ask for the length only.
int parse_x509_extension(const q8z_cert *cert, const uint8_t *oid, uint8_t *value, uint32_t *value_len,
                         bool *critical) {
    Q8Z_ENSURE_REF(cert->raw.data);
    // d2i_X509 advances the pointer it is given, so it works on a copy and cert->raw.data stays at
    // the start of the DER.
    const unsigned char *cursor = cert->raw.data;
    q8z::x509_ptr x509(d2i_X509(nullptr, &cursor, cert->raw.size));
    Q8Z_ENSURE(x509 != nullptr, Q8Z_ERR_NULL);
    // A certificate with no extensions at all fails with Q8Z_ERR_SAFETY, unlike one that has
    // extensions but not the wanted one, which reaches the error at the end.
    const int count = X509_get_ext_count(x509.get());
    Q8Z_ENSURE(count > 0, Q8Z_ERR_SAFETY);
    q8z::asn1_object_ptr wanted(OBJ_txt2obj(reinterpret_cast<const char *>(oid), 0));
    Q8Z_ENSURE(wanted != nullptr, Q8Z_ERR_NULL);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION *ext = X509_get_ext(x509.get(), i);
        Q8Z_ENSURE_REF(ext);
        const ASN1_OBJECT *object = X509_EXTENSION_get_object(ext);
        Q8Z_ENSURE_REF(object);
        if (OBJ_cmp(object, wanted.get()) != 0) {
            continue;
        }
        const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(ext);
        Q8Z_ENSURE_REF(data);
        // This is the content of the extension's OCTET STRING, itself usually DER, and not the
        // whole extension. The first extension with the OID is the one returned.
        const auto len = static_cast<uint32_t>(ASN1_STRING_length(data));
        if (value != nullptr) {
            // *value_len is the buffer's capacity on entry and the value's length on success. When
            // the buffer is too small it is left unchanged, so the needed size has to come from a
            // call with a null value.
            Q8Z_ENSURE(*value_len >= len, Q8Z_ERR_INSUFFICIENT_MEM_SIZE);
            Q8Z_CHECKED_MEMCPY(value, ASN1_STRING_get0_data(data), len);
        }
        if (critical != nullptr) {
            *critical = X509_EXTENSION_get_critical(ext) != 0;
        }
        *value_len = len;
        return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_X509_EXTENSION_VALUE_NOT_FOUND);
}

// Decodes one DER UTF8String and copies its characters without a terminator. For example, the 7
// bytes 0C 05 "hello" give length 5. With a null out it reports the length alone; otherwise
// *out_len is the capacity on entry and the length on success.
int utf8_string_from_extension_data(const uint8_t *extension_data, uint32_t extension_len, uint8_t *out,
                                    uint32_t *out_len) {
    const unsigned char *cursor = extension_data;
    ASN1_UTF8STRING *str = d2i_ASN1_UTF8STRING(nullptr, &cursor, extension_len);
    Q8Z_ENSURE(str != nullptr, Q8Z_ERR_INVALID_X509_EXTENSION_TYPE);
    const int type = ASN1_STRING_type(str);
    const auto len = static_cast<uint32_t>(ASN1_STRING_length(str));
    // From here on errors are raised by hand and kept in rc, not returned at once, so that every
    // path reaches the free below.
    int rc = 0;
    if (type != V_ASN1_UTF8STRING) {
        q8z_error_raise(Q8Z_ERR_INVALID_X509_EXTENSION_TYPE, Q8Z_SITE);
        rc = -1;
    } else if (out == nullptr) {
        *out_len = len;
    } else if (*out_len < len) {
        q8z_error_raise(Q8Z_ERR_INSUFFICIENT_MEM_SIZE, Q8Z_SITE);
        rc = -1;
    } else {
        // An empty string is a valid value with length 0; the test keeps memcpy from being called
        // with a possibly null source.
        if (len > 0) std::memcpy(out, ASN1_STRING_get0_data(str), len);
        *out_len = len;
    }
    ASN1_UTF8STRING_free(str);
    return rc;
}

}  // namespace

extern "C" {

// Builds an empty record that owns its chain, key object and both name lists. Certificates and a
// key are loaded into it later, and q8z_cert_chain_and_key_free releases it all.
q8z_cert_chain_and_key *q8z_cert_chain_and_key_new(void) {
    q8z_cert_chain_and_key *record = nullptr;
    Q8Z_GUARD(alloc_object(&record));
    // The steps run in order and stop at the first failure. Members not reached are still null
    // from alloc_object, and the free function skips null members, so the same cleanup works
    // wherever the sequence stopped. The arrays must hold q8z_blob elements, because push_name and
    // the lookups cast them to that.
    if (alloc_object(&record->cert_chain) != 0 || alloc_object(&record->private_key) != 0 ||
        q8z_pkey_zero_init(record->private_key) != 0 ||
        (record->san_names = q8z_array_new(sizeof(q8z_blob))) == nullptr ||
        (record->common_names = q8z_array_new(sizeof(q8z_blob))) == nullptr) {
        (void)q8z_cert_chain_and_key_free(record);
        return nullptr;
    }
    return record;
}

// Empties the list but leaves the q8z_cert_chain object itself to its owner. The head moves on
// before the node is freed, as the next pointer lives inside the node. If freeing a certificate's
// bytes fails, the node is still at the head and the list stays intact.
int q8z_cert_chain_free(q8z_cert_chain *cert_chain) {
    if (cert_chain == nullptr) {
        return 0;
    }
    while (cert_chain->head != nullptr) {
        q8z_cert *node = cert_chain->head;
        Q8Z_GUARD(free_owned(&node->raw));
        cert_chain->head = node->next;
        Q8Z_GUARD(free_object(&node));
    }
    return 0;
}

// Accepts null and partly built records. The context pointer set by the application is not freed.
// The argument is a copy of the caller's pointer, so the caller's own variable still holds the old
// address afterwards and must not be used.
int q8z_cert_chain_and_key_free(q8z_cert_chain_and_key *cert_and_key) {
    if (cert_and_key == nullptr) {
        return 0;
    }
    if (cert_and_key->cert_chain != nullptr) {
        Q8Z_GUARD(q8z_cert_chain_free(cert_and_key->cert_chain));
        Q8Z_GUARD(free_object(&cert_and_key->cert_chain));
    }
    if (cert_and_key->private_key != nullptr) {
        Q8Z_GUARD(q8z_pkey_free(cert_and_key->private_key));
        Q8Z_GUARD(free_object(&cert_and_key->private_key));
    }
    Q8Z_GUARD(free_name_array(&cert_and_key->san_names));
    Q8Z_GUARD(free_name_array(&cert_and_key->common_names));
    Q8Z_GUARD(free_owned(&cert_and_key->ocsp_status));
    Q8Z_GUARD(free_owned(&cert_and_key->sct_list));
    return free_object(&cert_and_key);
}

// Appends every certificate of a PEM text to the chain, keeping those already there. chain_size is
// summed in a local variable and stored at the end, so after a failure the total is unchanged
// although nodes added before it remain in the list.
int q8z_create_cert_chain_from_stuffer(q8z_cert_chain *cert_chain_out, q8z_stuffer *chain_in_stuffer) {
    Q8Z_ENSURE_REF(cert_chain_out);
    Q8Z_GUARD(q8z_stuffer_validate(chain_in_stuffer));
    stuffer_guard scratch;
    Q8Z_GUARD(q8z_stuffer_growable_alloc(&scratch.s, kCertScratchSize));

    // tail points at the link to fill, either head or the last node's next, so an empty chain
    // needs no special case.
    q8z_cert **tail = &cert_chain_out->head;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    uint32_t chain_size = cert_chain_out->chain_size;
    uint32_t count = 0;
    do {
        // A failed read is an error only if no certificate was found. After at least one it just
        // ends the loop, and the check below decides: unread bytes mean Q8Z_ERR_INVALID_PEM, while
        // a remainder the reader has used up is accepted.
        if (q8z_stuffer_certificate_from_pem(chain_in_stuffer, &scratch.s) != 0) {
            Q8Z_ENSURE(count > 0, Q8Z_ERR_NO_CERTIFICATE_IN_PEM);
            break;
        }
        const uint32_t len = q8z_stuffer_data_available(&scratch.s);
        Q8Z_ENSURE(len > 0, Q8Z_ERR_NO_CERTIFICATE_IN_PEM);
        q8z_cert *node = nullptr;
        Q8Z_GUARD(alloc_object(&node));
        node->pkey_type = Q8Z_PKEY_TYPE_UNKNOWN;
        // Appended at once, so that a later failure leaves it to the chain's owner to free.
        *tail = node;
        tail = &node->next;
        Q8Z_GUARD(q8z_alloc(&node->raw, len));
        Q8Z_GUARD(q8z_stuffer_read_bytes(&scratch.s, node->raw.data, len));
        // The scratch buffer is reused, and the next round takes everything available in it as one
        // certificate, so it must be emptied first.
        Q8Z_GUARD(q8z_stuffer_wipe(&scratch.s));
        uint32_t grown = 0;
        // Each certificate counts for its DER plus 3 bytes, the width of the 24-bit length before
        // each certificate in a TLS Certificate message. Two of 1000 and 800 bytes add 1003 + 803
        // = 1806. Both additions are checked for 32-bit overflow.
        Q8Z_GUARD(q8z_add_overflow(len, 3, &grown));
        Q8Z_GUARD(q8z_add_overflow(chain_size, grown, &chain_size));
        ++count;
    } while (q8z_stuffer_data_available(chain_in_stuffer) > 0);

    Q8Z_ENSURE(q8z_stuffer_data_available(chain_in_stuffer) == 0, Q8Z_ERR_INVALID_PEM);
    cert_chain_out->chain_size = chain_size;
    return 0;
}

int q8z_cert_chain_and_key_set_cert_chain_from_stuffer(q8z_cert_chain_and_key *cert_and_key,
                                                       q8z_stuffer *chain_in_stuffer) {
    Q8Z_ENSURE_REF(cert_and_key);
    return q8z_create_cert_chain_from_stuffer(cert_and_key->cert_chain, chain_in_stuffer);
}

int q8z_cert_chain_and_key_set_cert_chain(q8z_cert_chain_and_key *cert_and_key, const char *cert_chain_pem) {
    Q8Z_ENSURE_REF(cert_and_key);
    stuffer_guard in;
    Q8Z_GUARD(q8z_stuffer_alloc_ro_from_string(&in.s, cert_chain_pem));
    return q8z_cert_chain_and_key_set_cert_chain_from_stuffer(cert_and_key, &in.s);
}

int q8z_cert_chain_and_key_set_cert_chain_bytes(q8z_cert_chain_and_key *cert_and_key, uint8_t *cert_chain_pem,
                                                uint32_t cert_chain_len) {
    Q8Z_ENSURE_REF(cert_and_key);
    stuffer_guard in;
    Q8Z_GUARD(q8z_stuffer_init_ro_from_string(&in.s, cert_chain_pem, cert_chain_len));
    return q8z_cert_chain_and_key_set_cert_chain_from_stuffer(cert_and_key, &in.s);
}

// Replaces the record's key with one read from PEM; key_out_stuffer receives the decoded DER and
// should arrive empty, since all that is available in it is parsed as the key. The old key goes
// first, so a failure in parsing leaves the record without it. Whether the key belongs to the leaf
// is checked later, in q8z_cert_chain_and_key_load.
int q8z_cert_chain_and_key_set_private_key_from_stuffer(q8z_cert_chain_and_key *cert_and_key,
                                                        q8z_stuffer *key_in_stuffer, q8z_stuffer *key_out_stuffer) {
    Q8Z_ENSURE_REF(cert_and_key);
    Q8Z_ENSURE_REF(cert_and_key->private_key);
    // A key loaded before is released, not leaked.
    Q8Z_GUARD(q8z_pkey_free(cert_and_key->private_key));
    Q8Z_GUARD(q8z_pkey_zero_init(cert_and_key->private_key));
    Q8Z_GUARD(q8z_stuffer_private_key_from_pem(key_in_stuffer, key_out_stuffer));
    const uint32_t len = q8z_stuffer_data_available(key_out_stuffer);
    auto *der = static_cast<uint8_t *>(q8z_stuffer_raw_read(key_out_stuffer, len));
    Q8Z_ENSURE(der != nullptr && len > 0, Q8Z_ERR_NULL);
    // The blob refers to the bytes inside key_out_stuffer, so the stuffer has to stay alive until
    // the parse returns.
    q8z_blob der_blob{};
    Q8Z_GUARD(q8z_blob_init(&der_blob, der, len));
    return q8z_asn1der_to_private_key(cert_and_key->private_key, &der_blob);
}

int q8z_cert_chain_and_key_set_private_key(q8z_cert_chain_and_key *cert_and_key, const char *private_key_pem) {
    Q8Z_ENSURE_REF(cert_and_key);
    Q8Z_ENSURE_REF(private_key_pem);
    stuffer_guard in, out;
    Q8Z_GUARD(q8z_stuffer_alloc_ro_from_string(&in.s, private_key_pem));
    // The PEM length is a sufficient first size: base64 spends 4 characters on 3 bytes, so the DER
    // is shorter than its text.
    Q8Z_GUARD(q8z_stuffer_growable_alloc(&out.s, q8z_stuffer_data_available(&in.s)));
    return q8z_cert_chain_and_key_set_private_key_from_stuffer(cert_and_key, &in.s, &out.s);
}

int q8z_cert_chain_and_key_set_private_key_bytes(q8z_cert_chain_and_key *cert_and_key, uint8_t *private_key_pem,
                                                 uint32_t private_key_len) {
    Q8Z_ENSURE_REF(cert_and_key);
    stuffer_guard in, out;
    Q8Z_GUARD(q8z_stuffer_init_ro_from_string(&in.s, private_key_pem, private_key_len));
    Q8Z_GUARD(q8z_stuffer_growable_alloc(&out.s, private_key_len));
    return q8z_cert_chain_and_key_set_private_key_from_stuffer(cert_and_key, &in.s, &out.s);
}

// Keeps pkey_type and the type of public_key in step. The type is stored first, so it stays
// changed even when the set-up fails.
int q8z_cert_set_cert_type(q8z_cert *cert, q8z_pkey_type pkey_type) {
    Q8Z_ENSURE_REF(cert);
    cert->pkey_type = pkey_type;
    return q8z_pkey_setup_for_type(&cert->public_key, pkey_type);
}

// Takes the leaf as DER and appends its names to both lists. Nothing is cleared beforehand, so
// calling it twice for one leaf stores each name twice.
int q8z_cert_chain_and_key_set_names(q8z_cert_chain_and_key *chain_and_key, q8z_blob *leaf_bytes) {
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_GUARD(q8z_blob_validate(leaf_bytes));
    const unsigned char *cursor = leaf_bytes->data;
    q8z::x509_ptr leaf(d2i_X509(nullptr, &cursor, leaf_bytes->size));
    Q8Z_ENSURE(leaf != nullptr, Q8Z_ERR_INVALID_PEM);
    // Both lists are always loaded; the first failure is reported.
    const int sans = load_sans(chain_and_key, leaf.get());
    const int cns = load_cns(chain_and_key, leaf.get());
    return sans != 0 ? sans : cns;
}

// Completes a record whose chain and private key are already set. Only the head of the chain, the
// leaf, is examined; the certificates behind it are neither parsed nor checked here.
int q8z_cert_chain_and_key_load(q8z_cert_chain_and_key *chain_and_key) {
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_ENSURE_REF(chain_and_key->cert_chain);
    q8z_cert *leaf = chain_and_key->cert_chain->head;
    Q8Z_ENSURE_REF(leaf);
    Q8Z_ENSURE_REF(chain_and_key->private_key);

    // A temporary key used for the comparison and released on return; the leaf's own public_key
    // gets just its type.
    pkey_guard public_key;
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    Q8Z_GUARD(q8z_asn1der_to_public_key_and_type(&public_key.key, &type, &leaf->raw));
    Q8Z_GUARD(q8z_cert_set_cert_type(leaf, type));
    // Matching comes before the names, so a private key that does not belong to the leaf fails the
    // load without adding names.
    Q8Z_GUARD(q8z_pkey_match(&public_key.key, chain_and_key->private_key));
    Q8Z_GUARD(q8z_cert_chain_and_key_set_names(chain_and_key, &leaf->raw));
    return 0;
}

// Chain and key must both be in place before the final load. A failure does not undo earlier
// steps. If the record already has a chain, the new certificates go behind it, and the old head
// remains the leaf that the key is compared with.
int q8z_cert_chain_and_key_load_pem(q8z_cert_chain_and_key *chain_and_key, const char *chain_pem,
                                    const char *private_key_pem) {
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_GUARD(q8z_cert_chain_and_key_set_cert_chain(chain_and_key, chain_pem));
    Q8Z_GUARD(q8z_cert_chain_and_key_set_private_key(chain_and_key, private_key_pem));
    return q8z_cert_chain_and_key_load(chain_and_key);
}

// The same sequence for PEM given with explicit lengths.
int q8z_cert_chain_and_key_load_pem_bytes(q8z_cert_chain_and_key *chain_and_key, uint8_t *chain_pem,
                                          uint32_t chain_pem_len, uint8_t *private_key_pem,
                                          uint32_t private_key_pem_len) {
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_GUARD(q8z_cert_chain_and_key_set_cert_chain_bytes(chain_and_key, chain_pem, chain_pem_len));
    Q8Z_GUARD(q8z_cert_chain_and_key_set_private_key_bytes(chain_and_key, private_key_pem, private_key_pem_len));
    return q8z_cert_chain_and_key_load(chain_and_key);
}

// The old value is released before the copy, so data must not point into the same blob, and a
// failed allocation leaves it empty. Null data or length 0 simply clears the value.
static int set_owned_copy(q8z_blob *blob, const uint8_t *data, uint32_t length) {
    Q8Z_GUARD(free_owned(blob));
    if (data != nullptr && length > 0) {
        Q8Z_GUARD(q8z_alloc(blob, length));
        std::memcpy(blob->data, data, length);
    }
    return 0;
}

int q8z_cert_chain_and_key_set_ocsp_data(q8z_cert_chain_and_key *chain_and_key, const uint8_t *data,
                                         uint32_t length) {
    Q8Z_ENSURE_REF(chain_and_key);
    return set_owned_copy(&chain_and_key->ocsp_status, data, length);
}

int q8z_cert_chain_and_key_set_sct_list(q8z_cert_chain_and_key *chain_and_key, const uint8_t *data, uint32_t length) {
    Q8Z_ENSURE_REF(chain_and_key);
    return set_owned_copy(&chain_and_key->sct_list, data, length);
}

// Stores the application's pointer as it is; the record neither frees nor reads what it points to.
int q8z_cert_chain_and_key_set_ctx(q8z_cert_chain_and_key *cert_and_key, void *ctx) {
    Q8Z_ENSURE_REF(cert_and_key);
    cert_and_key->context = ctx;
    return 0;
}

void *q8z_cert_chain_and_key_get_ctx(q8z_cert_chain_and_key *cert_and_key) {
    return cert_and_key == nullptr ? nullptr : cert_and_key->context;
}

// The key still belongs to the record. Loading another private key refills this same object, so a
// pointer obtained earlier then refers to the new key.
q8z_pkey *q8z_cert_chain_and_key_get_private_key(q8z_cert_chain_and_key *cert_and_key) {
    Q8Z_ENSURE_REF(cert_and_key);
    return cert_and_key->private_key;
}

// Reports the leaf's type. It stays Q8Z_PKEY_TYPE_UNKNOWN after the PEM is read, until
// q8z_cert_chain_and_key_load has found the real one.
q8z_pkey_type q8z_cert_chain_and_key_get_pkey_type(q8z_cert_chain_and_key *chain_and_key) {
    if (chain_and_key == nullptr || chain_and_key->cert_chain == nullptr ||
        chain_and_key->cert_chain->head == nullptr) {
        return Q8Z_PKEY_TYPE_UNKNOWN;
    }
    return chain_and_key->cert_chain->head->pkey_type;
}

// Counts by walking the list. An empty chain is an error here, not a length of 0.
int q8z_cert_chain_get_length(const q8z_cert_chain_and_key *chain_and_key, uint32_t *cert_length) {
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_ENSURE_REF(cert_length);
    Q8Z_ENSURE_REF(chain_and_key->cert_chain);
    const q8z_cert *cert = chain_and_key->cert_chain->head;
    Q8Z_ENSURE_REF(cert);
    uint32_t count = 0;
    for (; cert != nullptr; cert = cert->next) {
        ++count;
    }
    *cert_length = count;
    return 0;
}

// Index 0 is the leaf. With three certificates, index 2 gives the last one, and index 3 steps onto
// the null end and fails with Q8Z_ERR_NO_CERT_FOUND. The certificate returned remains owned by the
// chain.
int q8z_cert_chain_get_cert(const q8z_cert_chain_and_key *chain_and_key, q8z_cert **out_cert, uint32_t cert_idx) {
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_ENSURE_REF(out_cert);
    Q8Z_ENSURE_REF(chain_and_key->cert_chain);
    q8z_cert *cert = chain_and_key->cert_chain->head;
    Q8Z_ENSURE_REF(cert);
    for (uint32_t i = 0; i < cert_idx && cert != nullptr; ++i) {
        cert = cert->next;
    }
    Q8Z_ENSURE(cert != nullptr, Q8Z_ERR_NO_CERT_FOUND);
    *out_cert = cert;
    return 0;
}

// Hands out the stored bytes without copying, so they are valid only as long as the certificate
// is.
int q8z_cert_get_der(const q8z_cert *cert, const uint8_t **out_cert_der, uint32_t *cert_length) {
    Q8Z_ENSURE_REF(cert);
    Q8Z_ENSURE_REF(out_cert_der);
    Q8Z_ENSURE_REF(cert_length);
    *out_cert_der = cert->raw.data;
    *cert_length = cert->raw.size;
    return 0;
}

// Meant to be called before q8z_cert_get_x509_extension_value to size its buffer. Each of the two
// calls parses the certificate again.
int q8z_cert_get_x509_extension_value_length(q8z_cert *cert, const uint8_t *oid, uint32_t *ext_value_len) {
    Q8Z_ENSURE_REF(cert);
    Q8Z_ENSURE_REF(oid);
    Q8Z_ENSURE_REF(ext_value_len);
    return parse_x509_extension(cert, oid, nullptr, ext_value_len, nullptr);
}

// *ext_value_len must hold the buffer's capacity on entry, so it has to be set before the call.
int q8z_cert_get_x509_extension_value(q8z_cert *cert, const uint8_t *oid, uint8_t *ext_value, uint32_t *ext_value_len,
                                      bool *critical) {
    Q8Z_ENSURE_REF(cert);
    Q8Z_ENSURE_REF(oid);
    Q8Z_ENSURE_REF(ext_value);
    Q8Z_ENSURE_REF(ext_value_len);
    Q8Z_ENSURE_REF(critical);
    return parse_x509_extension(cert, oid, ext_value, ext_value_len, critical);
}

int q8z_cert_get_utf8_string_from_extension_data_length(const uint8_t *extension_data, uint32_t extension_len,
                                                        uint32_t *utf8_str_len) {
    Q8Z_ENSURE_REF(extension_data);
    Q8Z_ENSURE(extension_len > 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE_REF(utf8_str_len);
    return utf8_string_from_extension_data(extension_data, extension_len, nullptr, utf8_str_len);
}

// *out_len must hold the capacity on entry; the length variant above gives the size needed.
int q8z_cert_get_utf8_string_from_extension_data(const uint8_t *extension_data, uint32_t extension_len,
                                                 uint8_t *out_data, uint32_t *out_len) {
    Q8Z_ENSURE_REF(extension_data);
    Q8Z_ENSURE(extension_len > 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE_REF(out_data);
    Q8Z_ENSURE_REF(out_len);
    return utf8_string_from_extension_data(extension_data, extension_len, out_data, out_len);
}

int q8z_does_cert_san_match_hostname(const q8z_cert_chain_and_key *chain_and_key, const q8z_blob *dns_name) {
    Q8Z_ENSURE_REF(chain_and_key);
    return name_array_matches(chain_and_key->san_names, dns_name);
}

int q8z_does_cert_cn_match_hostname(const q8z_cert_chain_and_key *chain_and_key, const q8z_blob *dns_name) {
    Q8Z_ENSURE_REF(chain_and_key);
    return name_array_matches(chain_and_key->common_names, dns_name);
}

// The lists are not combined: if the leaf has the DNS name "a" and the common name "b", asking for
// "b" gives 0. The count covers DNS entries alone because load_sans drops other kinds, so a leaf
// with just an IP address there falls back to its common names.
int q8z_cert_chain_and_key_matches_dns_name(const q8z_cert_chain_and_key *chain_and_key, const q8z_blob *dns_name) {
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_ENSURE_REF(chain_and_key->san_names);
    uint32_t san_count = 0;
    Q8Z_GUARD(q8z_array_num_elements(const_cast<q8z_array *>(chain_and_key->san_names), &san_count));
    // Common names count only when the leaf has no DNS alternative name.
    if (san_count > 0) {
        return q8z_does_cert_san_match_hostname(chain_and_key, dns_name);
    }
    return q8z_does_cert_cn_match_hostname(chain_and_key, dns_name);
}

// An empty chain is a certificate list of length zero, three zero bytes with nothing after them.
int q8z_send_empty_cert_chain(q8z_stuffer *out) {
    Q8Z_ENSURE_REF(out);
    return q8z_stuffer_write_uint24(out, 0);
}

}  // extern "C"
