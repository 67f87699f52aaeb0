// X.509 validation: trust stores, chain validation against the security policy, host names and
// libcrypto's verifier, and stapled OCSP responses.
#include "tls/q8z_x509_validator.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/pkey_internal.h"
#include "internal/macros.h"
#include "q8z/mem.h"
#include "q8z/stuffer.h"
#include "tls/q8z_connection.h"
#include "utils/q8z_text.h"

namespace {

// Loads trust anchors into a libcrypto store, then runs a peer's certificate list through parsing,
// policy, host-name and chain checks, and after that a stapled OCSP response. A validator borrows
// its trust store and moves from INIT to VALIDATED to OCSP_VALIDATED; each step tests the state
// the one before it left. The OCSP step reads the verified chain out of the same store context, so
// that context and the parsed certificates must live until the validator is wiped. The parsed
// default CA file is shared by the whole process under a mutex.
constexpr unsigned long kDefaultStoreFlags = 0x1;
// In bytes; the copy buffer has one more for the terminating zero, so a name of exactly 254 bytes
// still fits.
constexpr uint32_t kMaxCommonNameLength = 254;
constexpr uint32_t kIpTextBufferSize = 47;
constexpr uint64_t kOneHourNanos = 3600ULL * 1000000000ULL;

struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
// Drops one reference on each certificate as well as the stack itself, which suits a stack that
// holds its own references, such as the one X509_STORE_CTX_get1_chain returns.
struct X509StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES *p) const { GENERAL_NAMES_free(p); }
};
struct OcspResponseFree {
    void operator()(OCSP_RESPONSE *p) const { OCSP_RESPONSE_free(p); }
};
struct OcspBasicFree {
    void operator()(OCSP_BASICRESP *p) const { OCSP_BASICRESP_free(p); }
};
struct OcspCertIdFree {
    void operator()(OCSP_CERTID *p) const { OCSP_CERTID_free(p); }
};

using x509_ptr = std::unique_ptr<X509, X509Free>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// A key object released on every exit unless handed over.
struct TempKey {
    q8z_pkey key{};
    // Set to false once the key has been copied out by value; otherwise the destructor would free
    // the key material the caller now holds.
    bool owned = true;
    ~TempKey() {
        if (owned) {
            (void)q8z_pkey_free(&key);
        }
    }
};

// The callback's answer for one name (0 when there is no callback).
uint8_t ask(q8z_connection *conn, const char *name, size_t len) {
    if (conn->verify_host_fn == nullptr) {
        return 0;
    }
    return conn->verify_host_fn(name, len, conn->data_for_verify_host);
}

// Decides which encodings of a common name are put to the callback. A type outside the list,
// IA5String for one, makes the name count as not matching.
bool is_text_string_type(int type) {
    switch (type) {
        case V_ASN1_TELETEXSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_UNIVERSALSTRING:
        case V_ASN1_UTF8STRING:
        case V_ASN1_BMPSTRING:
            return true;
        default:
            return false;
    }
}

// Fails on an absent or empty time, so the caller can pass a field from an OCSP response
// unchecked. On success ticks holds nanoseconds since the epoch, the unit of the configuration's
// wall clock.
int generalized_time_ticks(const ASN1_GENERALIZEDTIME *time, uint64_t *ticks) {
    if (time == nullptr) {
        return -1;
    }
    const auto *text = reinterpret_cast<const char *>(ASN1_STRING_get0_data(time));
    const int len = ASN1_STRING_length(time);
    if (text == nullptr || len <= 0) {
        return -1;
    }
    return q8z_asn1_time_to_nano_since_epoch_ticks(text, static_cast<uint32_t>(len), ticks);
}

// libcrypto's default CA file (SSL_CERT_FILE, ignored in a set-user-id process, or the built-in
// one), parsed once for each version of it that configurations load: X509_STORE_set_default_paths
// parses the whole bundle again for every store (a typical host's 140 certificates take 20 ms of
// CPU, 70 ms under AddressSanitizer), and every new configuration starts with the defaults. A
// version is the file's path and identity (device, inode, size, modification and status change
// times), taken when a configuration loads it, so a configuration made after the file or the
// variable changed reads the new one. The status change time is kept because the modification
// time can be set back (cp -p, tar, touch), and a version changed less than two seconds before it
// was looked at is parsed again each time: a write within the same timestamp tick leaves every
// field as it was. The parsed objects are shared by reference; the last version stays for the
// life of the process.
struct DefaultFile {
    std::string path;
    // False when stat failed; the identity fields then stay zero and settled stays false, so a
    // missing file is looked for again at each load.
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    bool settled = false;  // last changed well before it was looked at
    X509_STORE *parsed = nullptr;  // holds the file's certificates and CRLs
};

// Guards the pointer below and the object behind it, including the walk over the parsed store's
// contents.
std::mutex g_default_file_lock;
DefaultFile *g_default_file = nullptr;

// Compares what identifies the file and leaves out settled and parsed, which describe the cached
// copy. A caller that wants to reuse a copy has to test settled as well.
bool same_version(const DefaultFile &known, const DefaultFile &now) {
    return known.path == now.path && known.present == now.present && known.device == now.device &&
           known.inode == now.inode && known.size == now.size && known.modified.tv_sec == now.modified.tv_sec &&
           known.modified.tv_nsec == now.modified.tv_nsec && known.changed.tv_sec == now.changed.tv_sec &&
           known.changed.tv_nsec == now.changed.tv_nsec;
}

// The version of the file the path names now.
DefaultFile identify(const std::string &path) {
    DefaultFile now;
    now.path = path;
    // The clock is read before stat: a change that slips in between then carries a time no earlier
    // than this reading and can't count as settled.
    struct timespec looked {};
    (void)clock_gettime(CLOCK_REALTIME, &looked);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        now.present = true;
        now.device = st.st_dev;
        now.inode = st.st_ino;
        now.size = st.st_size;
        now.modified = st.st_mtim;
        now.changed = st.st_ctim;
        // Works on whole seconds: a file changed at second 100 is settled when looked at in second
        // 102, not in second 101.
        now.settled = st.st_ctim.tv_sec + 2 <= looked.tv_sec;
    }
    return now;
}

// Adds the default file's certificates and CRLs to the store, as loading the file would.
int add_default_file(X509_STORE *store) {
    const char *named = secure_getenv(X509_get_default_cert_file_env());
    const DefaultFile now = identify(named != nullptr ? named : X509_get_default_cert_file());
    // Held to the end of the function, because another thread loading a different version would
    // free the parsed store while its objects are being copied below.
    const std::lock_guard<std::mutex> hold(g_default_file_lock);
    // Parses again on first use, when the cached copy was too recent to rely on, or when the path
    // or file identity differs. Otherwise the objects parsed earlier are reused.
    if (g_default_file == nullptr || !g_default_file->settled || !same_version(*g_default_file, now)) {
        auto fresh = std::make_unique<DefaultFile>(now);
        fresh->parsed = X509_STORE_new();
        Q8Z_ENSURE_REF(fresh->parsed);
        X509_LOOKUP *file = X509_STORE_add_lookup(fresh->parsed, X509_LOOKUP_file());
        if (file == nullptr) {
            // DefaultFile has no destructor that frees its store, so the unique_ptr alone would
            // leak it on this path.
            X509_STORE_free(fresh->parsed);
            ERR_clear_error();
            Q8Z_BAIL(Q8Z_ERR_X509_TRUST_STORE);
        }
        // A missing or unreadable file trusts nothing from it, as with the library's own loading.
        if (now.present) {
            (void)X509_LOOKUP_load_file(file, now.path.c_str(), X509_FILETYPE_PEM);
        }
        // A failed load leaves entries in the thread's libcrypto error queue, where a later call
        // that inspects the queue would take them for its own.
        ERR_clear_error();
        // Changed or replaced while it was read (the path names another file since, or another
        // thread looked before it did): what was read is not known to be this version.
        if (!same_version(now, identify(now.path))) fresh->settled = false;
        // The old parsed store can go even though earlier trust stores were filled from it: adding
        // an object to a store takes a reference, so the certificates live on there.
        if (g_default_file != nullptr) {
            X509_STORE_free(g_default_file->parsed);
            delete g_default_file;
        }
        g_default_file = fresh.release();
    }
    // A borrowed list owned by the parsed store; it isn't freed here.
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(g_default_file->parsed);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT *object = sk_X509_OBJECT_value(objects, i);
        // Starts at 1 so that an object that is neither a certificate nor a CRL is passed over
        // instead of being reported as a failure.
        int added = 1;
        if (X509_OBJECT_get_type(object) == X509_LU_X509) {
            added = X509_STORE_add_cert(store, X509_OBJECT_get0_X509(object));
        } else if (X509_OBJECT_get_type(object) == X509_LU_CRL) {
            added = X509_STORE_add_crl(store, X509_OBJECT_get0_X509_CRL(object));
        }
        if (added != 1) {
            ERR_clear_error();
            Q8Z_BAIL(Q8Z_ERR_X509_TRUST_STORE);
        }
    }
    return 0;
}

// What X509_STORE_set_default_paths does, with the default file from add_default_file: its
// certificates and CRLs, then the default directory and store (looked up as certificates are
// needed, as there).
int set_default_paths(X509_STORE *store) {
    Q8Z_GUARD(add_default_file(store));
    X509_LOOKUP *dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    // A failed directory lookup leaves uri null too, so the single test below covers both. The
    // lookups belong to the store and go when it is freed.
    X509_LOOKUP *uri = dir != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_store()) : nullptr;
    if (uri == nullptr) {
        ERR_clear_error();
        Q8Z_BAIL(Q8Z_ERR_X509_TRUST_STORE);
    }
    (void)X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    (void)X509_LOOKUP_add_store(uri, nullptr);
    ERR_clear_error();
    return 0;
}

}  // namespace

extern "C" {

void q8z_x509_trust_store_init_empty(q8z_x509_trust_store *store) {
    if (store != nullptr) {
        store->trust_store = nullptr;
    }
}

// Tells whether a store object exists, not how many certificates it holds: a load from defaults
// that found no file still answers 1. After a wipe it answers 0.
uint8_t q8z_x509_trust_store_has_certs(q8z_x509_trust_store *store) {
    return store != nullptr && store->trust_store != nullptr ? 1 : 0;
}

// Adds to a store that already exists instead of replacing it, so system anchors can join ones
// loaded earlier. A failure wipes the whole store, those earlier anchors included.
int q8z_x509_trust_store_from_system_defaults(q8z_x509_trust_store *store) {
    Q8Z_ENSURE_REF(store);
    if (store->trust_store == nullptr) {
        store->trust_store = X509_STORE_new();
        Q8Z_ENSURE_REF(store->trust_store);
    }
    if (set_default_paths(store->trust_store) != 0) {
        q8z_x509_trust_store_wipe(store);
        Q8Z_BAIL(Q8Z_ERR_X509_TRUST_STORE);
    }
    // libcrypto adds these flags to the ones already set, so a partial-chain setting from an
    // earlier q8z_x509_trust_store_from_ca_file stays in force.
    X509_STORE_set_flags(store->trust_store, kDefaultStoreFlags);
    return 0;
}

int q8z_x509_trust_store_from_ca_file(q8z_x509_trust_store *store, const char *ca_pem_filename, const char *ca_dir) {
    Q8Z_ENSURE_REF(store);
    if (store->trust_store == nullptr) {
        store->trust_store = X509_STORE_new();
        Q8Z_ENSURE_REF(store->trust_store);
    }
    // Either the file or the directory may be null, but libcrypto fails when both are. As with the
    // system defaults, a failure discards everything the store held before.
    if (X509_STORE_load_locations(store->trust_store, ca_pem_filename, ca_dir) != 1) {
        ERR_clear_error();
        q8z_x509_trust_store_wipe(store);
        Q8Z_BAIL(Q8Z_ERR_X509_TRUST_STORE);
    }
    // A chain that ends at any certificate of the file or directory verifies.
    X509_STORE_set_flags(store->trust_store, X509_V_FLAG_PARTIAL_CHAIN | kDefaultStoreFlags);
    return 0;
}

// Adds each certificate of a PEM text to the store, creating the store if needed. Unlike the file
// loaders it doesn't wipe on failure: certificates that came before the bad one remain, and the
// caller gets -1.
int q8z_x509_trust_store_add_pem(q8z_x509_trust_store *store, const char *pem) {
    Q8Z_ENSURE_REF(store);
    Q8Z_ENSURE_REF(pem);
    if (store->trust_store == nullptr) {
        store->trust_store = X509_STORE_new();
        Q8Z_ENSURE_REF(store->trust_store);
    }
    q8z_stuffer text{};
    q8z_stuffer der{};
    Q8Z_GUARD(q8z_stuffer_alloc_ro_from_string(&text, pem));
    // Written out instead of using the guard macro, since returning straight away would leak text.
    if (q8z_stuffer_growable_alloc(&der, 2048) < 0) {
        (void)q8z_stuffer_free(&text);
        return -1;
    }
    int rc = 0;
    // The body runs before the first test for remaining data, so a text with nothing in it goes to
    // the PEM parser instead of counting as a successful load of zero certificates.
    do {
        if (q8z_stuffer_certificate_from_pem(&text, &der) < 0) {
            rc = -1;
            break;
        }
        const auto *p = static_cast<const uint8_t *>(der.blob.data);
        // The parsed certificate is an object of its own, so der can be emptied right after and
        // reused for the next one. The store takes its own reference, and this one is dropped at
        // the end of each round.
        x509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(q8z_stuffer_data_available(&der))));
        (void)q8z_stuffer_wipe(&der);
        if (cert == nullptr) {
            ERR_clear_error();
            q8z_error_raise(Q8Z_ERR_DECODE_CERTIFICATE, Q8Z_SITE);
            rc = -1;
            break;
        }
        if (X509_STORE_add_cert(store->trust_store, cert.get()) != 1) {
            const unsigned long error = ERR_get_error();
            ERR_clear_error();
            // A certificate that is already in the store is no error: a bundle listing the same
            // root twice loads, and the loop goes on to the next entry.
            if (ERR_GET_REASON(error) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                q8z_error_raise(Q8Z_ERR_DECODE_CERTIFICATE, Q8Z_SITE);
                rc = -1;
                break;
            }
        }
    } while (q8z_stuffer_data_available(&text) > 0);
    (void)q8z_stuffer_free(&der);
    (void)q8z_stuffer_free(&text);
    return rc;
}

void q8z_x509_trust_store_wipe(q8z_x509_trust_store *store) {
    if (store != nullptr) {
        X509_STORE_free(store->trust_store);
        // Cleared so that a second wipe frees nothing and a later load starts with a new store.
        store->trust_store = nullptr;
    }
}

int q8z_x509_ocsp_stapling_supported(void) { return 1; }

// Prepares a validator that parses the peer's list and extracts the leaf key but verifies nothing.
// The trust store stays null, so code that uses it has to test skip_cert_validation first. Like
// the other initializer it overwrites the pointers without freeing them; a used validator must be
// wiped before it is set up again.
int q8z_x509_validator_init_no_x509_validation(q8z_x509_validator *validator) {
    Q8Z_ENSURE_REF(validator);
    validator->trust_store = nullptr;
    validator->store_ctx = nullptr;
    validator->skip_cert_validation = 1;
    validator->check_stapled_ocsp = 0;
    validator->max_chain_depth = Q8Z_X509_DEFAULT_MAX_CHAIN_DEPTH;
    validator->state = Q8Z_VALIDATOR_INIT;
    validator->cert_chain_from_wire = sk_X509_new_null();
    Q8Z_ENSURE_REF(validator->cert_chain_from_wire);
    return 0;
}

int q8z_x509_validator_init(q8z_x509_validator *validator, q8z_x509_trust_store *trust_store, uint8_t check_ocsp) {
    Q8Z_ENSURE_REF(validator);
    Q8Z_ENSURE_REF(trust_store);
    // Borrowed: the trust store must outlive the validator, and wiping the validator leaves it
    // alone.
    validator->trust_store = trust_store;
    validator->skip_cert_validation = 0;
    validator->check_stapled_ocsp = check_ocsp;
    validator->max_chain_depth = Q8Z_X509_DEFAULT_MAX_CHAIN_DEPTH;
    validator->store_ctx = nullptr;
    // Depends on the store being loaded by now. If anchors are added only after this call, the
    // context stays null and chain validation stops at its check for one.
    if (trust_store->trust_store != nullptr) {
        validator->store_ctx = X509_STORE_CTX_new();
        Q8Z_ENSURE_REF(validator->store_ctx);
    }
    validator->cert_chain_from_wire = sk_X509_new_null();
    Q8Z_ENSURE_REF(validator->cert_chain_from_wire);
    validator->state = Q8Z_VALIDATOR_INIT;
    return 0;
}

int q8z_x509_validator_wipe(q8z_x509_validator *validator) {
    Q8Z_ENSURE_REF(validator);
    // The context goes before the certificates because it keeps plain pointers to the chain stack
    // and the leaf. Both free calls accept null, so wiping twice is harmless.
    X509_STORE_CTX_free(validator->store_ctx);
    validator->store_ctx = nullptr;
    sk_X509_pop_free(validator->cert_chain_from_wire, X509_free);
    validator->cert_chain_from_wire = nullptr;
    validator->trust_store = nullptr;
    validator->skip_cert_validation = 0;
    validator->state = Q8Z_VALIDATOR_UNINIT;
    validator->max_chain_depth = 0;
    return 0;
}

int q8z_x509_validator_set_max_chain_depth(q8z_x509_validator *validator, uint16_t max_depth) {
    Q8Z_ENSURE_REF(validator);
    // With a limit of 0 the parsing loop would never read a certificate, and every chain would
    // fail. Set the limit after initialization, as both initializers put the default back.
    Q8Z_ENSURE(max_depth > 0, Q8Z_ERR_INVALID_ARGUMENT);
    validator->max_chain_depth = max_depth;
    return 0;
}

bool q8z_x509_validator_is_cert_chain_validated(const q8z_x509_validator *validator) {
    // OCSP_VALIDATED replaces VALIDATED once a stapled response is accepted, so both states have
    // to count.
    return validator != nullptr &&
           (validator->state == Q8Z_VALIDATOR_VALIDATED || validator->state == Q8Z_VALIDATOR_OCSP_VALIDATED);
}

// Puts the certificate's names to the host callback one at a time until one is accepted. The
// common name is a fallback used only when there is no DNS or IP entry among the alternative
// names: with a DNS entry a.example and common name b.example, only a.example is asked about, and
// its refusal is final.
uint8_t q8z_verify_host_information(q8z_x509_validator * /*validator*/, q8z_connection *conn, X509 *public_cert) {
    if (conn == nullptr || public_cert == nullptr) {
        return 0;
    }
    uint8_t verified = 0;
    bool found_name = false;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(public_cert, NID_subject_alt_name, nullptr, nullptr)));
    const int count = names != nullptr ? sk_GENERAL_NAME_num(names.get()) : 0;
    for (int i = 0; i < count && !verified; ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS) {
            found_name = true;
            const ASN1_STRING *dns = name->d.dNSName;
            // The name is passed as the certificate encodes it, with its length, so the callback
            // should go by the length and not look for a terminating zero.
            verified = ask(conn, reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns)),
                           static_cast<size_t>(ASN1_STRING_length(dns)));
        } else if (name->type == GEN_IPADD) {
            // Set before the length is checked: even a malformed address entry counts as a name
            // and rules out the common-name fallback.
            found_name = true;
            const ASN1_OCTET_STRING *ip = name->d.iPAddress;
            const int ip_len = ASN1_STRING_length(ip);
            // An address is 4 bytes for IPv4 or 16 for IPv6; any other length is skipped and the
            // next name is tried.
            if (ip_len != 4 && ip_len != 16) {
                continue;
            }
            char text[kIpTextBufferSize] = {};
            q8z_blob out{};
            if (q8z_blob_init(&out, reinterpret_cast<uint8_t *>(text), sizeof(text)) < 0 ||
                q8z_inet_ntop(ip_len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), &out) < 0) {
                continue;
            }
            // Addresses reach the callback as text, so the bytes 127, 0, 0, 1 are compared as
            // 127.0.0.1.
            verified = ask(conn, text, std::strlen(text));
        }
    }
    if (verified || found_name) {
        return verified;
    }

    // No DNS or IP name: the subject's last common name.
    X509_NAME *subject = X509_get_subject_name(public_cert);
    if (subject == nullptr) {
        return 0;
    }
    int last = -1;
    // Each search resumes after the index just found, and the first starts at -1. With common
    // names at entries 1 and 3 the loop sees 1, then 3, then a negative result, leaving last at 3.
    for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
        last = index;
    }
    if (last < 0) {
        return 0;
    }
    const ASN1_STRING *cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    if (cn == nullptr || !is_text_string_type(ASN1_STRING_type(cn))) {
        return 0;
    }
    const int cn_len = ASN1_STRING_length(cn);
    // Checked before the copy into the fixed buffer below. A longer name is refused, never
    // shortened, since a truncated name could match a different host.
    if (cn_len < 0 || static_cast<uint32_t>(cn_len) > kMaxCommonNameLength) {
        q8z_error_raise(Q8Z_ERR_SAFETY, Q8Z_SITE);
        return 0;
    }
    char buffer[kMaxCommonNameLength + 1] = {};
    std::memcpy(buffer, ASN1_STRING_get0_data(cn), static_cast<size_t>(cn_len));
    return ask(conn, buffer, static_cast<size_t>(cn_len));
}

// Looks the certificate's signature algorithm up by libcrypto NID in the preference list; the
// first row with that NID decides. An algorithm that isn't listed is refused, and a listed SHA-1
// scheme passes up to TLS 1.2 but not in TLS 1.3.
q8z_result q8z_validate_sig_scheme_supported(q8z_connection *conn, X509 *x509_cert,
                                             const q8z_signature_preferences *cert_sig_preferences) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(x509_cert);
    Q8Z_ENSURE_REF(cert_sig_preferences);
    const int nid = X509_get_signature_nid(x509_cert);
    for (uint8_t i = 0; i < cert_sig_preferences->count; ++i) {
        const q8z_signature_scheme *scheme = cert_sig_preferences->signature_schemes[i];
        if (scheme->libcrypto_nid != nid) {
            continue;
        }
        // SHA-1 signatures are not acceptable in TLS 1.3 certificates.
        Q8Z_ENSURE(!(conn->actual_protocol_version == Q8Z_TLS13 && scheme->hash_alg == Q8Z_HASH_SHA1),
                   Q8Z_ERR_CERT_UNTRUSTED);
        return Q8Z_OK_RESULT;
    }
    Q8Z_BAIL(Q8Z_ERR_CERT_UNTRUSTED);
}

q8z_result q8z_validate_certificate_signature(q8z_connection *conn, X509 *x509_cert) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(x509_cert);
    const q8z_security_policy *policy = nullptr;
    Q8Z_ENSURE(q8z_connection_get_security_policy(conn, &policy) == 0, Q8Z_ERR_INVALID_SECURITY_POLICY);
    // A policy without certificate signature preferences places no limit on the algorithm here.
    if (policy->certificate_signature_preferences == nullptr) {
        return Q8Z_OK_RESULT;
    }
    const X509_NAME *issuer = X509_get_issuer_name(x509_cert);
    const X509_NAME *subject = X509_get_subject_name(x509_cert);
    Q8Z_ENSURE_REF(issuer);
    Q8Z_ENSURE_REF(subject);
    // A self-issued certificate (a root) is trusted as such, not for its signature.
    if (X509_NAME_cmp(issuer, subject) == 0) {
        return Q8Z_OK_RESULT;
    }
    return q8z_validate_sig_scheme_supported(conn, x509_cert, policy->certificate_signature_preferences);
}

// Parses the wire list, checks it and hands out the leaf's public key. It runs once per
// initialization: it needs the INIT state, and a failure can leave certificates on the stack, so
// another attempt takes a wipe and a new initialization. public_key_out is written only on
// success, whereas pkey_type may be set before a later check fails.
int q8z_x509_validator_validate_cert_chain(q8z_x509_validator *validator, q8z_connection *conn, uint8_t *cert_chain_in,
                                           uint32_t cert_chain_len, q8z_pkey_type *pkey_type,
                                           q8z_pkey *public_key_out) {
    Q8Z_ENSURE_REF(validator);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(pkey_type);
    Q8Z_ENSURE_REF(public_key_out);
    // The skip flag is tested first because a validator without validation has a null trust store.
    Q8Z_ENSURE(validator->skip_cert_validation || q8z_x509_trust_store_has_certs(validator->trust_store),
               Q8Z_ERR_CERT_UNTRUSTED);
    Q8Z_ENSURE(validator->state == Q8Z_VALIDATOR_INIT, Q8Z_ERR_INVALID_CERT_STATE);
    Q8Z_ENSURE_REF(validator->cert_chain_from_wire);
    Q8Z_ENSURE(cert_chain_in != nullptr || cert_chain_len == 0, Q8Z_ERR_NULL);

    const bool tls13 = conn->actual_protocol_version == Q8Z_TLS13;
    q8z_stuffer in{};
    q8z_blob list{};
    Q8Z_GUARD(q8z_blob_init(&list, cert_chain_in, cert_chain_len));
    Q8Z_GUARD(q8z_stuffer_init(&in, &list));
    // The stuffer wraps bytes that are already there; moving its write position past them is what
    // makes them readable.
    Q8Z_GUARD(q8z_stuffer_skip_write(&in, cert_chain_len));
    TempKey leaf_key;
    Q8Z_GUARD(q8z_pkey_zero_init(&leaf_key.key));

    q8z_parsed_extensions_list leaf_extensions{};
    // Stops at the end of the list or at max_chain_depth certificates. With a limit of 2 and three
    // certificates sent, the third stays unread, which the check after the loop turns into a
    // refusal when validation is on.
    while (q8z_stuffer_data_available(&in) > 0 &&
           static_cast<uint32_t>(sk_X509_num(validator->cert_chain_from_wire)) < validator->max_chain_depth) {
        uint32_t length = 0;
        Q8Z_ENSURE(q8z_stuffer_read_uint24(&in, &length) == 0, Q8Z_ERR_CERT_UNTRUSTED);
        // The 3-byte length has to fit what is left: 00 04 00 announces 1024 bytes and needs at
        // least that many to follow.
        Q8Z_ENSURE(length > 0 && length <= q8z_stuffer_data_available(&in), Q8Z_ERR_CERT_UNTRUSTED);
        q8z_blob der{};
        der.data = static_cast<uint8_t *>(q8z_stuffer_raw_read(&in, length));
        Q8Z_ENSURE_REF(der.data);
        der.size = length;
        const uint8_t *p = der.data;
        x509_ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
        if (cert == nullptr) {
            ERR_clear_error();
            Q8Z_BAIL(Q8Z_ERR_CERT_UNTRUSTED);
        }
        X509 *raw = cert.get();
        // The stack takes over the pointer without adding a reference. The unique_ptr lets go only
        // after the push succeeded, so the certificate is freed exactly once either way.
        Q8Z_ENSURE(sk_X509_push(validator->cert_chain_from_wire, raw) > 0, Q8Z_ERR_CERT_UNTRUSTED);
        cert.release();
        // Applied to every certificate the peer sent, including any that libcrypto later leaves
        // out of the chain it builds.
        if (!validator->skip_cert_validation) {
            Q8Z_GUARD(q8z_validate_certificate_signature(conn, raw));
        }
        // A count of 1 right after the push means this is the first entry, which TLS requires to
        // be the peer's own certificate.
        if (sk_X509_num(validator->cert_chain_from_wire) == 1) {
            // The leaf's key from the certificate just parsed (the rule on trailing bytes is the
            // one of q8z_asn1der_to_public_key_and_type).
            const long trailing = static_cast<long>(length) - (p - der.data);
            Q8Z_ENSURE(trailing <= q8z::pkey::kMaxCertificateTrailingBytes &&
                           q8z::pkey::public_key_of_certificate(&leaf_key.key, pkey_type, raw) == 0,
                       Q8Z_ERR_CERT_UNTRUSTED);
        }
        if (tls13) {
            // Certificate entries carry extensions in TLS 1.3; the leaf's are processed once the
            // chain is validated, the others only parsed.
            q8z_parsed_extensions_list other{};
            const bool is_leaf = sk_X509_num(validator->cert_chain_from_wire) == 1;
            // Has to run for every entry even though only the leaf's result is kept, because the
            // next certificate's length field begins right after this extension block.
            Q8Z_GUARD(q8z_extension_list_parse(&in, is_leaf ? &leaf_extensions : &other));
        }
    }

    if (!validator->skip_cert_validation) {
        // Bytes left over mean the depth limit cut the list short. Without validation they are
        // ignored.
        Q8Z_ENSURE(q8z_stuffer_data_available(&in) == 0, Q8Z_ERR_CERT_UNTRUSTED);
    }
    // Catches an empty list in both modes; no leaf key would have been extracted.
    Q8Z_ENSURE(sk_X509_num(validator->cert_chain_from_wire) > 0, Q8Z_ERR_CERT_UNTRUSTED);

    if (!validator->skip_cert_validation) {
        X509 *leaf = sk_X509_value(validator->cert_chain_from_wire, 0);
        Q8Z_ENSURE(leaf != nullptr, Q8Z_ERR_CERT_UNTRUSTED);
        // Without a callback the name check is left out altogether, because ask would answer 0 and
        // every certificate would be refused.
        if (conn->verify_host_fn != nullptr) {
            Q8Z_ENSURE(q8z_verify_host_information(validator, conn, leaf), Q8Z_ERR_CERT_UNTRUSTED);
        }
        Q8Z_ENSURE_REF(validator->store_ctx);
        // Releases what an earlier use left in the context, which must not be initialized over
        // live contents.
        X509_STORE_CTX_cleanup(validator->store_ctx);
        // The wire certificates are passed as untrusted helpers for building the chain; only the
        // trust store supplies anchors. The context keeps the pointers without owning them.
        Q8Z_ENSURE(X509_STORE_CTX_init(validator->store_ctx, validator->trust_store->trust_store, leaf,
                                       validator->cert_chain_from_wire) > 0,
                   Q8Z_ERR_CERT_UNTRUSTED);
        // The peer's certificate must be issued for the peer's role: a server's for serverAuth, a
        // client's for clientAuth, wherever an extended key usage is present (in the leaf and in
        // the CAs above it), and with a key usage that allows TLS where one is present. This holds
        // under every policy.
        const int purpose = conn->mode == Q8Z_CLIENT ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT;
        Q8Z_ENSURE(X509_STORE_CTX_set_purpose(validator->store_ctx, purpose) == 1, Q8Z_ERR_CERT_UNTRUSTED);
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(validator->store_ctx);
        // Bounds the chain libcrypto builds, which can include certificates from the store that
        // the peer never sent; the loop above limits only those on the wire.
        X509_VERIFY_PARAM_set_depth(param, validator->max_chain_depth);
        // Without a reading of the wall clock no validity period can be checked: refused.
        uint64_t now = 0;
        Q8Z_ENSURE(conn->config != nullptr && conn->config->wall_clock != nullptr &&
                       conn->config->wall_clock(conn->config->sys_clock_ctx, &now) >= 0,
                   Q8Z_ERR_CERT_UNTRUSTED);
        // The clock gives nanoseconds and libcrypto wants whole seconds, so 1700000000500000000
        // becomes 1700000000. Validity periods are then judged by the configuration's clock, not
        // the system's.
        X509_STORE_CTX_set_time(validator->store_ctx, 0, static_cast<time_t>(now / 1000000000ULL));
        // Zero is a failed verification and a negative value an error while verifying; both refuse
        // the chain.
        if (X509_verify_cert(validator->store_ctx) <= 0) {
            const int reason = X509_STORE_CTX_get_error(validator->store_ctx);
            ERR_clear_error();
            // A certificate issued for another role gets its own error code; all other reasons are
            // reported as untrusted.
            Q8Z_ENSURE(reason != X509_V_ERR_INVALID_PURPOSE, Q8Z_ERR_CERT_INVALID_PURPOSE);
            Q8Z_BAIL(Q8Z_ERR_CERT_UNTRUSTED);
        }
        // Set before the leaf's extensions are processed, since the check of a stapled response
        // refuses a validator that isn't in this state.
        validator->state = Q8Z_VALIDATOR_VALIDATED;
    }

    if (tls13) {
        // The leaf's status_request (stapled OCSP response) and SCT entries.
        Q8Z_GUARD(q8z_extension_list_process(Q8Z_EXTENSION_LIST_CERTIFICATE, conn, &leaf_extensions));
    }

    *public_key_out = leaf_key.key;
    // The caller's copy now owns the key. Every earlier return leaves owned true, so a key
    // extracted before a failure is released.
    leaf_key.owned = false;
    return 0;
}

// Checks a stapled response against the chain that was just verified: its signature, its entry for
// the leaf, its time window and then the status. Misuse returns -1 with an error raised, and a bad
// response returns one of the validation codes. A bad response leaves the state at VALIDATED, so
// callers have to act on the returned code.
q8z_cert_validation_code q8z_x509_validator_validate_cert_stapled_ocsp_response(q8z_x509_validator *validator,
                                                                                q8z_connection *conn,
                                                                                const uint8_t *ocsp_response,
                                                                                uint32_t size) {
    if (validator == nullptr || conn == nullptr) {
        q8z_error_raise(Q8Z_ERR_NULL, Q8Z_SITE);
        return static_cast<q8z_cert_validation_code>(-1);
    }
    // With validation or stapling checks turned off the response isn't looked at, and even a null
    // one is accepted.
    if (validator->skip_cert_validation || !validator->check_stapled_ocsp) {
        validator->state = Q8Z_VALIDATOR_OCSP_VALIDATED;
        return Q8Z_CERT_OK;
    }
    if (validator->state != Q8Z_VALIDATOR_VALIDATED) {
        q8z_error_raise(Q8Z_ERR_INVALID_CERT_STATE, Q8Z_SITE);
        return static_cast<q8z_cert_validation_code>(-1);
    }
    if (ocsp_response == nullptr || size == 0 || size > INT32_MAX) {
        return Q8Z_CERT_ERR_INVALID;
    }

    const uint8_t *p = ocsp_response;
    std::unique_ptr<OCSP_RESPONSE, OcspResponseFree> response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(size)));
    // This status says whether the responder could answer at all, not whether the certificate is
    // good; that comes from the entry looked up further down.
    if (response == nullptr || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        ERR_clear_error();
        return Q8Z_CERT_ERR_INVALID;
    }
    std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(response.get()));
    if (basic == nullptr || validator->store_ctx == nullptr) {
        ERR_clear_error();
        return Q8Z_CERT_ERR_INVALID;
    }
    // The chain libcrypto built and verified, not the list from the wire. The call takes
    // references, which x509_stack_ptr releases on every return.
    x509_stack_ptr chain(X509_STORE_CTX_get1_chain(validator->store_ctx));
    if (chain == nullptr || sk_X509_num(chain.get()) <= 0) {
        return Q8Z_CERT_ERR_INVALID;
    }
    X509 *subject = sk_X509_value(chain.get(), 0);
    X509 *issuer = nullptr;
    // Starts at the leaf itself, so a self-signed leaf is found as its own issuer.
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
        X509 *candidate = sk_X509_value(chain.get(), i);
        if (X509_check_issued(candidate, subject) == X509_V_OK) {
            issuer = candidate;
            break;
        }
    }
    if (issuer == nullptr) {
        return Q8Z_CERT_ERR_INVALID;
    }

    // Checks the response's signature and its signer against the trust store, with the verified
    // chain as a source of certificates. The result is 1 for success, 0 for a failed verification
    // and negative for an error, hence the two tests below.
    const int verified = OCSP_basic_verify(basic.get(), chain.get(), validator->trust_store->trust_store, 0);
    ERR_clear_error();
    if (verified == 0) {
        return Q8Z_CERT_ERR_UNTRUSTED;
    }
    if (verified != 1) {
        return Q8Z_CERT_ERR_INTERNAL_ERROR;
    }

    // The id is made of hashes of the issuer's name and key plus the leaf's serial number. The
    // lookup compares the hash algorithm too, so a response that identifies the certificate by
    // another hash isn't found and ends as untrusted.
    std::unique_ptr<OCSP_CERTID, OcspCertIdFree> id(OCSP_cert_to_id(EVP_sha1(), subject, issuer));
    if (id == nullptr) {
        return Q8Z_CERT_ERR_INVALID;
    }
    int status = 0;
    int reason = 0;
    ASN1_GENERALIZEDTIME *revtime = nullptr;
    ASN1_GENERALIZEDTIME *this_update = nullptr;
    ASN1_GENERALIZEDTIME *next_update = nullptr;
    // The returned times point into basic and aren't freed here; they stay valid as long as basic
    // does.
    if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revtime, &this_update, &next_update) != 1) {
        return Q8Z_CERT_ERR_UNTRUSTED;
    }

    uint64_t this_update_ns = 0;
    uint64_t next_update_ns = 0;
    const int this_rc = generalized_time_ticks(this_update, &this_update_ns);
    int next_rc = 0;
    if (next_update != nullptr) {
        next_rc = generalized_time_ticks(next_update, &next_update_ns);
    } else {
        // A response without nextUpdate is accepted for one hour: thisUpdate 12:00 gives an end of
        // 13:00. If thisUpdate couldn't be read the sum means nothing, and the this_rc test below
        // rejects it.
        next_update_ns = this_update_ns + kOneHourNanos;
    }
    uint64_t now = 0;
    if (conn->config == nullptr || conn->config->wall_clock == nullptr ||
        conn->config->wall_clock(conn->config->sys_clock_ctx, &now) < 0) {
        return Q8Z_CERT_ERR_INVALID;
    }
    if (this_rc < 0 || next_rc < 0) {
        return Q8Z_CERT_ERR_UNTRUSTED;
    }
    // Both ends belong to the window, so a response is still accepted at the exact nextUpdate
    // time. One dated ahead of the local clock is reported as expired too.
    if (now < this_update_ns || now > next_update_ns) {
        return Q8Z_CERT_ERR_EXPIRED;
    }
    switch (status) {
        case V_OCSP_CERTSTATUS_GOOD:
            validator->state = Q8Z_VALIDATOR_OCSP_VALIDATED;
            return Q8Z_CERT_OK;
        case V_OCSP_CERTSTATUS_REVOKED:
            return Q8Z_CERT_ERR_REVOKED;
        // An unknown status lands here: a responder that doesn't know the certificate hasn't
        // vouched for it.
        default:
            return Q8Z_CERT_ERR_INVALID;
    }
}

}  // extern "C"
