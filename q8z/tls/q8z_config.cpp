// Configurations: initialisation, the built-in configurations, certificates and the name map,
// trust store and validation switches, clocks, session-ticket keys and the callback setters.
#include "tls/q8z_config.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "internal/macros.h"
#include "q8z/hash.h"
#include "q8z/hkdf.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"
#include "q8z/stuffer.h"
#include "tls/q8z_security_policies.h"
#include "tls/q8z_tls13.h"

namespace {

// Builds, fills and tears down the configuration that connections read their settings from.
// config_init turns a zeroed block into a working configuration and config_cleanup undoes it, for
// heap objects and the three static defaults alike. Certificates go through one path that files
// them by name in a map and by key type in the default slots; chains loaded from PEM are also
// recorded as owned, so that cleanup frees those and leaves the application's alone. Ticket keys
// live in a set ordered by introduction time, beside a set of digests that detects repeated key
// material; tickets or the session cache must be on before keys can be added.
constexpr uint8_t kMaxMflCode = 4;

// Seconds and nanoseconds are folded into one 64-bit count: 2 s and 5 ns become 2000000005.
int clock_reading(clockid_t clock, uint64_t *nanoseconds) {
    struct timespec now {};
    if (clock_gettime(clock, &now) < 0) {
        // The output is left untouched on failure, so callers must test the result before using
        // the time.
        return -1;
    }
    *nanoseconds = static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
    return 0;
}

// Matches the callback type of the clock setters, which is why it takes a context it ignores.
int wall_clock(void * /*ctx*/, uint64_t *nanoseconds) { return clock_reading(CLOCK_REALTIME, nanoseconds); }

// The raw monotonic clock does not follow changes to the system time, so it suits measuring
// elapsed time.
int monotonic_clock(void * /*ctx*/, uint64_t *nanoseconds) { return clock_reading(CLOCK_MONOTONIC_RAW, nanoseconds); }

// Keys ordered by introduction time; never equal, so several keys may share one time.
int ticket_key_compare(const void *a, const void *b) {
    const auto *left = static_cast<const q8z_ticket_key *>(a);
    const auto *right = static_cast<const q8z_ticket_key *>(b);
    return left->intro_timestamp < right->intro_timestamp ? -1 : 1;
}

// Unlike the comparison above, this one gives 0 for equal digests, which is what lets a set
// recognise a repeated key.
int ticket_key_hash_compare(const void *a, const void *b) { return std::memcmp(a, b, Q8Z_TICKET_KEY_HASH_LEN); }

// Sets the general policy first and then overrides it where a TLS 1.3 default or FIPS mode
// applies. TLS 1.3 is tested first and wins when both hold, the same precedence as in
// q8z_fetch_default_config.
int choose_policy(q8z_config *config) {
    Q8Z_GUARD(q8z_config_set_cipher_preferences(config, "default"));
    if (q8z_use_default_tls13_config()) {
        Q8Z_GUARD(q8z_config_set_cipher_preferences(config, "default_tls13"));
    } else if (q8z_is_in_fips_mode()) {
        Q8Z_GUARD(q8z_config_set_cipher_preferences(config, "default_fips"));
    }
    return 0;
}

// Expects a zeroed block: callbacks, contexts, ticket sets and certificate slots are not assigned
// here and count on starting as null. On failure the caller has to clean up what was already
// built.
int config_init(q8z_config *config) {
    config->status_request_type = Q8Z_STATUS_REQUEST_NONE;
    config->wall_clock = wall_clock;
    config->monotonic_clock = monotonic_clock;
    config->ct_type = Q8Z_CT_SUPPORT_NONE;
    config->mfl_code = 0;
    config->alert_behavior = Q8Z_ALERT_FAIL_ON_WARNINGS;
    config->session_state_lifetime_in_nanos = Q8Z_STATE_LIFETIME_IN_NANOS;
    config->encrypt_decrypt_key_lifetime_in_nanos = Q8Z_TICKET_ENCRYPT_DECRYPT_KEY_LIFETIME_IN_NANOS;
    config->decrypt_key_lifetime_in_nanos = Q8Z_TICKET_DECRYPT_KEY_LIFETIME_IN_NANOS;
    config->async_pkey_validation_mode = Q8Z_ASYNC_PKEY_VALIDATION_FAST;
    config->client_cert_auth_type = Q8Z_CERT_AUTH_NONE;
    config->check_ocsp = 1;
    config->client_hello_cb_mode = Q8Z_CLIENT_HELLO_CB_BLOCKING;
    Q8Z_GUARD(q8z_array_init(&config->owned_chains, sizeof(q8z_cert_chain_and_key *)));

    Q8Z_GUARD(choose_policy(config));

    config->domain_name_to_cert_map = q8z_map_new_with_initial_capacity(1);
    Q8Z_ENSURE_REF(config->domain_name_to_cert_map);
    // The empty map is completed at once because add_name begins with a lookup and unlocks the map
    // only around an insertion.
    Q8Z_GUARD(q8z_map_complete(config->domain_name_to_cert_map));

    q8z_x509_trust_store_init_empty(&config->trust_store);
    // A new configuration trusts the system's certificates until the trust store is wiped.
    Q8Z_GUARD(q8z_x509_trust_store_from_system_defaults(&config->trust_store));
    return 0;
}

// Frees the chains this configuration created (and only those).
int free_owned_chains(q8z_config *config) {
    // Remembers a failure without stopping, so one bad element does not keep the remaining chains
    // from being freed.
    int rc = 0;
    for (uint32_t i = 0; i < config->owned_chains.len; ++i) {
        void *element = nullptr;
        if (q8z_array_get(&config->owned_chains, i, &element) < 0) {
            rc = -1;
            continue;
        }
        auto *chain = *static_cast<q8z_cert_chain_and_key **>(element);
        // Default slots can point at the chain about to be freed; clearing them by reference keeps
        // later readers from following a dead pointer.
        for (q8z_cert_chain_and_key *&slot : config->default_certs_by_type.certs) {
            if (slot == chain) {
                slot = nullptr;
            }
        }
        if (q8z_cert_chain_and_key_free(chain) < 0) {
            rc = -1;
        }
    }
    if (q8z_free(&config->owned_chains.mem) < 0) {
        rc = -1;
    }
    // With the length at zero, a repeated cleanup finds no chains to free a second time.
    config->owned_chains.len = 0;
    return rc;
}

// Releases what the configuration owns, but not the block itself, so it also serves the static
// defaults. The name map still holds pointers to freed chains until it is freed further down, so
// nothing may look up a name in between.
int config_cleanup(q8z_config *config) {
    q8z_x509_trust_store_wipe(&config->trust_store);
    config->check_ocsp = 0;
    Q8Z_GUARD(q8z_config_free_session_ticket_keys(config));
    Q8Z_GUARD(free_owned_chains(config));
    config->cert_allocated = 0;
    if (config->dhparams != nullptr) {
        Q8Z_GUARD(q8z_dh_params_free(config->dhparams));
        auto *block = reinterpret_cast<uint8_t *>(config->dhparams);
        // The field is cleared while the local pointer still holds the address, so the
        // configuration does not refer to the block once it is released.
        config->dhparams = nullptr;
        Q8Z_GUARD(q8z_free_object(&block, sizeof(q8z_dh_params)));
    }
    // Only a blob that owns its memory may be freed; a view is simply forgotten by the reset
    // below.
    if (config->application_protocols.allocated != 0) {
        Q8Z_GUARD(q8z_free(&config->application_protocols));
    }
    config->application_protocols = q8z_blob{};
    Q8Z_GUARD(q8z_map_free(config->domain_name_to_cert_map));
    config->domain_name_to_cert_map = nullptr;
    return 0;
}

// The name list the map is keyed by: the subject-alternative names, else the common names.
q8z_array *names_of(q8z_cert_chain_and_key *chain) {
    uint32_t san_count = 0;
    // A missing array, a failed count and an empty list all fall through to the common names.
    if (chain->san_names != nullptr && q8z_array_num_elements(chain->san_names, &san_count) == 0 && san_count > 0) {
        return chain->san_names;
    }
    return chain->common_names;
}

// Files a chain under one name. Each map value holds one slot per key type, so an RSA and an ECDSA
// chain can share a name; only a second chain of the same type causes a conflict.
int add_name(q8z_config *config, q8z_blob *name, q8z_cert_chain_and_key *chain, q8z_pkey_type type) {
    q8z_map *map = config->domain_name_to_cert_map;
    q8z_blob value{};
    bool found = false;
    Q8Z_GUARD(q8z_map_lookup(map, name, &value, &found));
    if (!found) {
        // This entry is a local, so the map has to keep its own copy of the bytes.
        certs_by_type entry{};
        entry.certs[type] = chain;
        q8z_blob entry_blob{};
        Q8Z_GUARD(q8z_blob_init(&entry_blob, reinterpret_cast<uint8_t *>(&entry), sizeof(entry)));
        // A completed map takes no insertions, so it is unlocked just for this one.
        Q8Z_GUARD(q8z_map_unlock(map));
        const int rc = q8z_map_add(map, name, &entry_blob);
        // The map is completed before the result of the insertion is checked, so that it stays
        // usable for lookups even when the insertion failed.
        Q8Z_GUARD(q8z_map_complete(map));
        Q8Z_GUARD(rc);
        return 0;
    }
    // The bytes are about to be read as a certs_by_type, so a value of another size must stop
    // here.
    Q8Z_ENSURE(value.size == sizeof(certs_by_type), Q8Z_ERR_SAFETY);
    certs_by_type entry{};
    std::memcpy(&entry, value.data, sizeof(entry));
    if (entry.certs[type] == nullptr) {
        entry.certs[type] = chain;
    } else if (config->cert_tiebreak_cb != nullptr) {
        q8z_cert_chain_and_key *winner =
            config->cert_tiebreak_cb(entry.certs[type], chain, name->data, name->size);
        // A null answer means no preference and leaves the existing chain in place.
        if (winner != nullptr) {
            entry.certs[type] = winner;
        }
    }
    // Writes through the lookup result into the map's own storage, so replacing a slot needs no
    // unlock.
    std::memcpy(value.data, &entry, sizeof(entry));
    return 0;
}

// Creates only what is absent, so repeated calls keep the existing keys and digests.
int init_ticket_sets(q8z_config *config) {
    if (config->ticket_keys == nullptr) {
        config->ticket_keys = q8z_set_new(sizeof(q8z_ticket_key), ticket_key_compare);
        Q8Z_ENSURE_REF(config->ticket_keys);
    }
    if (config->ticket_key_hashes == nullptr) {
        config->ticket_key_hashes = q8z_set_new(Q8Z_TICKET_KEY_HASH_LEN, ticket_key_hash_compare);
        Q8Z_ENSURE_REF(config->ticket_key_hashes);
    }
    return 0;
}

// Ticket times go through the configured clock and its context, so replacing the wall clock also
// moves key introduction and expiry.
int wall_clock_now(q8z_config *config, uint64_t *now) {
    Q8Z_ENSURE_REF(config->wall_clock);
    Q8Z_ENSURE(config->wall_clock(config->sys_clock_ctx, now) >= 0, Q8Z_ERR_SAFETY);
    return 0;
}

// Ticket keys are wiped when they leave the set.
int remove_ticket_key(q8z_config *config, uint32_t index) {
    void *element = nullptr;
    Q8Z_GUARD(q8z_set_get(config->ticket_keys, index, &element));
    // The element address is only good until the removal, so the wipe has to come first.
    OPENSSL_cleanse(element, sizeof(q8z_ticket_key));
    Q8Z_GUARD(q8z_set_remove(config->ticket_keys, index));
    return 0;
}

}  // namespace

extern "C" {

q8z_config q8z_default_config;
q8z_config q8z_default_fips_config;
q8z_config q8z_default_tls13_config;

// The zeroing before config_init matters: cleanup after a partial failure tests pointers that
// initialisation may not have reached. Such a failure gives null and releases the block.
q8z_config *q8z_config_new(void) {
    q8z_blob block{};
    Q8Z_GUARD(q8z_alloc(&block, sizeof(q8z_config)));
    auto *config = reinterpret_cast<q8z_config *>(block.data);
    std::memset(static_cast<void *>(config), 0, sizeof(*config));
    if (config_init(config) < 0) {
        (void)config_cleanup(config);
        (void)q8z_free(&block);
        return nullptr;
    }
    return config;
}

// Null is accepted and counts as success. If cleanup fails, the block itself is not released.
int q8z_config_free(q8z_config *config) {
    if (config == nullptr) {
        return 0;
    }
    Q8Z_GUARD(config_cleanup(config));
    auto *block = reinterpret_cast<uint8_t *>(config);
    Q8Z_GUARD(q8z_free_object(&block, sizeof(q8z_config)));
    return 0;
}

int q8z_config_defaults_init(void) {
    // A second start-up wipes what the first one built instead of leaking it.
    q8z_wipe_static_configs();
    struct {
        q8z_config *config;
        const char *policy;
    } defaults[] = {
        {&q8z_default_config, "default"},
        {&q8z_default_fips_config, "default_fips"},
        {&q8z_default_tls13_config, "default_tls13"},
    };
    for (const auto &d : defaults) {
        // config_init needs zeroed fields, and on a second start-up these objects still hold old
        // values.
        std::memset(static_cast<void *>(d.config), 0, sizeof(*d.config));
        Q8Z_GUARD(config_init(d.config));
        // config_init picks a policy from the current mode; this call replaces it so that each
        // object keeps its own fixed policy whatever the mode.
        Q8Z_GUARD(q8z_config_set_cipher_preferences(d.config, d.policy));
    }
    return 0;
}

// Results are dropped so that a failure in one default does not prevent the others from being
// cleaned. Nothing may still be using these objects, as they are emptied in place.
void q8z_wipe_static_configs(void) {
    (void)config_cleanup(&q8z_default_fips_config);
    (void)config_cleanup(&q8z_default_config);
    (void)config_cleanup(&q8z_default_tls13_config);
}

// The mode is read on each call, so the answer can change when the mode does. The result points at
// a static object and must not be passed to q8z_config_free.
q8z_config *q8z_fetch_default_config(void) {
    if (q8z_use_default_tls13_config()) {
        return &q8z_default_tls13_config;
    }
    if (q8z_is_in_fips_mode()) {
        return &q8z_default_fips_config;
    }
    return &q8z_default_config;
}

int q8z_config_set_client_auth_type(q8z_config *config, q8z_cert_auth_type client_auth_type) {
    Q8Z_ENSURE_REF(config);
    config->client_cert_auth_type = client_auth_type;
    return 0;
}

int q8z_config_get_client_auth_type(q8z_config *config, q8z_cert_auth_type *client_auth_type) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(client_auth_type);
    *client_auth_type = config->client_cert_auth_type;
    return 0;
}

int q8z_config_set_ct_support_level(q8z_config *config, q8z_ct_support_level level) {
    Q8Z_ENSURE_REF(config);
    config->ct_type = level;
    return 0;
}

int q8z_config_set_alert_behavior(q8z_config *config, q8z_alert_behavior alert_behavior) {
    Q8Z_ENSURE_REF(config);
    // Accepts the listed enumerators only; another integer cast to the enum falls out of the
    // switch to the error and leaves the setting unchanged.
    switch (alert_behavior) {
        case Q8Z_ALERT_FAIL_ON_WARNINGS:
        case Q8Z_ALERT_IGNORE_WARNINGS:
            config->alert_behavior = alert_behavior;
            return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_ARGUMENT);
}

int q8z_config_set_verify_host_callback(q8z_config *config, q8z_verify_host_fn verify_host_fn, void *data) {
    Q8Z_ENSURE_REF(config);
    config->verify_host = verify_host_fn;
    config->data_for_verify_host = data;
    return 0;
}

int q8z_config_set_check_stapled_ocsp_response(q8z_config *config, uint8_t check_ocsp) {
    Q8Z_ENSURE_REF(config);
    // Switching the check off is allowed without OCSP support; only switching it on needs it.
    Q8Z_ENSURE(check_ocsp == 0 || q8z_x509_ocsp_stapling_supported(), Q8Z_ERR_OCSP_NOT_SUPPORTED);
    // The field takes just the lowest bit: 1 switches the check on, 0 switches it off.
    config->check_ocsp = check_ocsp & 1;
    return 0;
}

// Also empties the trust store, so the loaded certificates are gone as well as the validation.
int q8z_config_disable_x509_verification(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    q8z_x509_trust_store_wipe(&config->trust_store);
    config->disable_x509_validation = 1;
    return 0;
}

int q8z_config_set_max_cert_chain_depth(q8z_config *config, uint16_t max_depth) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE(max_depth != 0, Q8Z_ERR_INVALID_ARGUMENT);
    config->max_verify_cert_chain_depth = max_depth;
    // The separate flag records that a depth was chosen, so readers need not infer it from the
    // number.
    config->max_verify_cert_chain_depth_set = 1;
    return 0;
}

int q8z_config_set_status_request_type(q8z_config *config, q8z_status_request_type type) {
    // Only the OCSP type depends on library support; choosing none works everywhere.
    Q8Z_ENSURE(type != Q8Z_STATUS_REQUEST_OCSP || q8z_x509_ocsp_stapling_supported(), Q8Z_ERR_OCSP_NOT_SUPPORTED);
    Q8Z_ENSURE_REF(config);
    config->status_request_type = type;
    return 0;
}

int q8z_config_wipe_trust_store(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    q8z_x509_trust_store_wipe(&config->trust_store);
    return 0;
}

// Adds to the present store. The system defaults loaded by config_init stay trusted unless
// q8z_config_wipe_trust_store is called first.
int q8z_config_add_pem_to_trust_store(q8z_config *config, const char *pem) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(pem);
    return q8z_x509_trust_store_add_pem(&config->trust_store, pem);
}

int q8z_config_set_verification_ca_location(q8z_config *config, const char *ca_pem_filename, const char *ca_dir) {
    Q8Z_ENSURE_REF(config);
    Q8Z_GUARD(q8z_x509_trust_store_from_ca_file(&config->trust_store, ca_pem_filename, ca_dir));
    // A successful load overwrites an earlier status request choice, so
    // q8z_config_set_status_request_type has to be called afterwards to pick another one.
    config->status_request_type = q8z_x509_ocsp_stapling_supported() ? Q8Z_STATUS_REQUEST_OCSP : Q8Z_STATUS_REQUEST_NONE;
    return 0;
}

// Loads a chain that the configuration itself owns. Until it is recorded in owned_chains each
// failure path frees it here; after that only cleanup does.
int q8z_config_add_cert_chain_and_key(q8z_config *config, const char *cert_chain_pem, const char *private_key_pem) {
    Q8Z_ENSURE_REF(config);
    q8z_cert_chain_and_key *chain = q8z_cert_chain_and_key_new();
    Q8Z_ENSURE_REF(chain);
    if (q8z_cert_chain_and_key_load_pem(chain, cert_chain_pem, private_key_pem) < 0) {
        (void)q8z_cert_chain_and_key_free(chain);
        return -1;
    }
    // Owned from here on, whatever happens next.
    void *slot = nullptr;
    if (q8z_array_pushback(&config->owned_chains, &slot) < 0) {
        (void)q8z_cert_chain_and_key_free(chain);
        return -1;
    }
    *static_cast<q8z_cert_chain_and_key **>(slot) = chain;
    // If this fails, the chain is not freed here: some names may already map to it, and it remains
    // owned until cleanup.
    Q8Z_GUARD(q8z_config_add_cert_chain_and_key_to_store(config, chain));
    config->cert_allocated = 1;
    return 0;
}

// Stores pointers only and takes no ownership, so a pair supplied by the application has to
// outlive the configuration. A failure part way through leaves the names already added in the map.
int q8z_config_add_cert_chain_and_key_to_store(q8z_config *config, q8z_cert_chain_and_key *cert_key_pair) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(config->domain_name_to_cert_map);
    Q8Z_ENSURE_REF(cert_key_pair);
    const q8z_pkey_type type = q8z_cert_chain_and_key_get_pkey_type(cert_key_pair);
    // The type indexes the certs arrays below, so it must be within range before any slot is
    // touched.
    Q8Z_ENSURE(type >= Q8Z_PKEY_TYPE_RSA && type < Q8Z_PKEY_TYPE_SENTINEL, Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
    q8z_array *names = names_of(cert_key_pair);
    uint32_t count = 0;
    if (names != nullptr) {
        Q8Z_GUARD(q8z_array_num_elements(names, &count));
    }
    for (uint32_t i = 0; i < count; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_array_get(names, i, &element));
        auto *name = static_cast<q8z_blob *>(element);
        // An empty name could not match a host and is left out of the map.
        if (name->size == 0) {
            continue;
        }
        Q8Z_GUARD(add_name(config, name, cert_key_pair, type));
    }
    // The first chain of each type becomes the default by itself, but not once the application has
    // chosen defaults explicitly.
    if (!config->default_certs_are_explicit && config->default_certs_by_type.certs[type] == nullptr) {
        config->default_certs_by_type.certs[type] = cert_key_pair;
    }
    return 0;
}

// Checks the whole list before changing anything, so a rejected call leaves the old defaults
// intact. The new list replaces them entirely: passing one RSA pair also empties the ECDSA slot.
int q8z_config_set_cert_chain_and_key_defaults(q8z_config *config, q8z_cert_chain_and_key **cert_key_pairs,
                                               uint32_t num_cert_key_pairs) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(cert_key_pairs);
    // With one default per key type, a list longer than the number of types must contain a repeat.
    Q8Z_ENSURE(num_cert_key_pairs >= 1 && num_cert_key_pairs <= Q8Z_CERT_TYPE_COUNT, Q8Z_ERR_NUM_DEFAULT_CERTIFICATES);
    bool seen[Q8Z_CERT_TYPE_COUNT] = {};
    for (uint32_t i = 0; i < num_cert_key_pairs; ++i) {
        Q8Z_ENSURE_REF(cert_key_pairs[i]);
        const q8z_pkey_type type = q8z_cert_chain_and_key_get_pkey_type(cert_key_pairs[i]);
        Q8Z_ENSURE(type >= Q8Z_PKEY_TYPE_RSA && type < Q8Z_PKEY_TYPE_SENTINEL, Q8Z_ERR_CERT_TYPE_UNSUPPORTED);
        Q8Z_ENSURE(!seen[type], Q8Z_ERR_MULTIPLE_DEFAULT_CERTIFICATES_PER_AUTH_TYPE);
        seen[type] = true;
    }
    config->default_certs_by_type = certs_by_type{};
    for (uint32_t i = 0; i < num_cert_key_pairs; ++i) {
        config->default_certs_by_type.certs[q8z_cert_chain_and_key_get_pkey_type(cert_key_pairs[i])] = cert_key_pairs[i];
    }
    // From now on q8z_config_add_cert_chain_and_key_to_store leaves the default slots alone.
    config->default_certs_are_explicit = 1;
    return 0;
}

// Clears the slots but not the explicit flag: after explicit defaults, chains added later still do
// not become defaults.
int q8z_config_clear_default_certificates(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    config->default_certs_by_type = certs_by_type{};
    return 0;
}

// With several defaults, the one in the lowest key type slot is returned; with none, null.
q8z_cert_chain_and_key *q8z_config_get_single_default_cert(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    for (q8z_cert_chain_and_key *chain : config->default_certs_by_type.certs) {
        if (chain != nullptr) {
            return chain;
        }
    }
    return nullptr;
}

int q8z_config_get_num_default_certs(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    int count = 0;
    for (q8z_cert_chain_and_key *chain : config->default_certs_by_type.certs) {
        count += chain != nullptr ? 1 : 0;
    }
    return count;
}

// Decodes PEM to DER and DER to parameters in temporaries, and touches the configuration only once
// all of that has worked. A malformed input therefore keeps the previous parameters.
int q8z_config_add_dhparams(q8z_config *config, const char *dhparams_pem) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(dhparams_pem);
    q8z_stuffer pem{};
    q8z_stuffer der{};
    q8z_blob block{};
    q8z_dh_params *params = nullptr;
    int rc = -1;
    // The loop runs once; break takes each failure to the shared release of both stuffers.
    do {
        if (q8z_stuffer_alloc_ro_from_string(&pem, dhparams_pem) < 0 || q8z_stuffer_growable_alloc(&der, 256) < 0 ||
            q8z_stuffer_dhparams_from_pem(&pem, &der) < 0 || q8z_alloc(&block, sizeof(q8z_dh_params)) < 0) {
            break;
        }
        params = reinterpret_cast<q8z_dh_params *>(block.data);
        *params = q8z_dh_params{};
        q8z_blob pkcs3{};
        // The buffer can be larger than its content, so the blob covers just the bytes written.
        if (q8z_blob_init(&pkcs3, der.blob.data, der.write_cursor) < 0 || q8z_pkcs3_to_dh_params(params, &pkcs3) < 0) {
            break;
        }
        rc = 0;
    } while (false);
    (void)q8z_stuffer_free(&der);
    (void)q8z_stuffer_free(&pem);
    // The parameters are released before the block that holds them, and each only if it was
    // reached.
    if (rc < 0) {
        if (params != nullptr) {
            (void)q8z_dh_params_free(params);
        }
        if (block.data != nullptr) {
            (void)q8z_free(&block);
        }
        return -1;
    }
    // A second set of parameters replaces the first.
    if (config->dhparams != nullptr) {
        (void)q8z_dh_params_free(config->dhparams);
        auto *old = reinterpret_cast<uint8_t *>(config->dhparams);
        (void)q8z_free_object(&old, sizeof(q8z_dh_params));
    }
    config->dhparams = params;
    return 0;
}

// Null is refused because wall_clock_now depends on a callback being present. The context is
// stored as given, so it must stay valid as long as the configuration uses the clock.
int q8z_config_set_wall_clock(q8z_config *config, q8z_clock_time_nanoseconds clock_fn, void *ctx) {
    Q8Z_ENSURE_REF(clock_fn);
    Q8Z_ENSURE_REF(config);
    config->wall_clock = clock_fn;
    config->sys_clock_ctx = ctx;
    return 0;
}

int q8z_config_set_monotonic_clock(q8z_config *config, q8z_clock_time_nanoseconds clock_fn, void *ctx) {
    Q8Z_ENSURE_REF(clock_fn);
    Q8Z_ENSURE_REF(config);
    config->monotonic_clock = clock_fn;
    config->monotonic_clock_ctx = ctx;
    return 0;
}

// The session cache needs this callback together with the retrieve and delete ones; install all
// three before calling q8z_config_set_session_cache_onoff.
int q8z_config_set_cache_store_callback(q8z_config *config, q8z_cache_store_callback cache_store_callback, void *data) {
    Q8Z_ENSURE_REF(cache_store_callback);
    Q8Z_ENSURE_REF(config);
    config->cache_store = cache_store_callback;
    config->cache_store_data = data;
    return 0;
}

int q8z_config_set_cache_retrieve_callback(q8z_config *config, q8z_cache_retrieve_callback cache_retrieve_callback,
                                           void *data) {
    Q8Z_ENSURE_REF(cache_retrieve_callback);
    Q8Z_ENSURE_REF(config);
    config->cache_retrieve = cache_retrieve_callback;
    config->cache_retrieve_data = data;
    return 0;
}

int q8z_config_set_cache_delete_callback(q8z_config *config, q8z_cache_delete_callback cache_delete_callback,
                                         void *data) {
    Q8Z_ENSURE_REF(cache_delete_callback);
    Q8Z_ENSURE_REF(config);
    config->cache_delete = cache_delete_callback;
    config->cache_delete_data = data;
    return 0;
}

// The data goes to a certificate chain, not to the configuration, so a default certificate must
// exist first. With several defaults only the one returned by q8z_config_get_single_default_cert
// receives it.
int q8z_config_set_extension_data(q8z_config *config, uint16_t type, const uint8_t *data, uint32_t length) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE(q8z_config_get_num_default_certs(config) > 0, Q8Z_ERR_UPDATING_EXTENSION);
    q8z_cert_chain_and_key *chain = q8z_config_get_single_default_cert(config);
    Q8Z_ENSURE_REF(chain);
    switch (type) {
        case 5: // status_request
            return q8z_cert_chain_and_key_set_ocsp_data(chain, data, length);
        case 18: // signed_certificate_timestamp
            return q8z_cert_chain_and_key_set_sct_list(chain, data, length);
        default:
            Q8Z_BAIL(Q8Z_ERR_UNRECOGNIZED_EXTENSION);
    }
}

int q8z_config_set_client_hello_cb(q8z_config *config, q8z_client_hello_fn client_hello_callback, void *ctx) {
    Q8Z_ENSURE_REF(config);
    config->client_hello_cb = client_hello_callback;
    config->client_hello_cb_ctx = ctx;
    return 0;
}

int q8z_config_set_client_hello_cb_mode(q8z_config *config, q8z_client_hello_cb_mode cb_mode) {
    Q8Z_ENSURE_REF(config);
    switch (cb_mode) {
        case Q8Z_CLIENT_HELLO_CB_BLOCKING:
        case Q8Z_CLIENT_HELLO_CB_NONBLOCKING:
            config->client_hello_cb_mode = cb_mode;
            return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_STATE);
}

// Codes follow the max_fragment_length extension: 1 to 4 stand for 512, 1024, 2048 and 4096 bytes,
// and 0, the initial value, asks for nothing.
int q8z_config_send_max_fragment_length(q8z_config *config, uint8_t mfl_code) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE(mfl_code <= kMaxMflCode, Q8Z_ERR_INVALID_MAX_FRAG_LEN);
    config->mfl_code = mfl_code;
    return 0;
}

int q8z_config_accept_max_fragment_length(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    config->accept_mfl = 1;
    return 0;
}

// Takes seconds but stores nanoseconds: 60 becomes 60000000000. The product has to fit in 64 bits,
// which allows at most 18446744073 seconds; the ticket key lifetimes below convert the same way.
int q8z_config_set_session_state_lifetime(q8z_config *config, uint64_t lifetime_in_secs) {
    Q8Z_ENSURE_REF(config);
    config->session_state_lifetime_in_nanos = lifetime_in_secs * 1000000000ULL;
    return 0;
}

int q8z_config_set_session_tickets_onoff(q8z_config *config, uint8_t enabled) {
    Q8Z_ENSURE_REF(config);
    // Asking for the current state changes nothing, so existing keys survive a repeated call.
    if (config->use_tickets == enabled) {
        return 0;
    }
    config->use_tickets = enabled & 1;
    // Supplies a count of one only where none was set, so an application's own number is kept.
    if (config->initial_tickets_to_send == 0) {
        config->initial_tickets_to_send = 1;
    }
    if (config->use_tickets) {
        Q8Z_GUARD(q8z_config_init_session_ticket_keys(config));
    } else if (!config->use_session_cache) {
        Q8Z_GUARD(q8z_config_free_session_ticket_keys(config));
    }
    return 0;
}

// Enabling takes effect only when all three cache callbacks are set. Otherwise the call follows
// the disabling path: the cache ends up off and the result is still 0.
int q8z_config_set_session_cache_onoff(q8z_config *config, uint8_t enabled) {
    Q8Z_ENSURE_REF(config);
    if (enabled && config->cache_store != nullptr && config->cache_retrieve != nullptr &&
        config->cache_delete != nullptr) {
        // The key sets are created before the flag is raised, so a failure here does not leave the
        // cache marked as on without them.
        Q8Z_GUARD(q8z_config_init_session_ticket_keys(config));
        config->use_session_cache = 1;
        return 0;
    }
    // Tickets may still need these keys; they go only when tickets are off too.
    if (!config->use_tickets) {
        Q8Z_GUARD(q8z_config_free_session_ticket_keys(config));
    }
    config->use_session_cache = 0;
    return 0;
}

int q8z_config_set_ticket_encrypt_decrypt_key_lifetime(q8z_config *config, uint64_t lifetime_in_secs) {
    Q8Z_ENSURE_REF(config);
    config->encrypt_decrypt_key_lifetime_in_nanos = lifetime_in_secs * 1000000000ULL;
    return 0;
}

// This period follows the encrypt-decrypt one rather than overlapping it;
// q8z_config_wipe_expired_ticket_crypto_keys adds the two together.
int q8z_config_set_ticket_decrypt_key_lifetime(q8z_config *config, uint64_t lifetime_in_secs) {
    Q8Z_ENSURE_REF(config);
    config->decrypt_key_lifetime_in_nanos = lifetime_in_secs * 1000000000ULL;
    return 0;
}

int q8z_config_init_session_ticket_keys(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    return init_ticket_sets(config);
}

// Wipes each key individually before releasing the set, since freeing memory does not by itself
// erase it. Dropping the digests too means the same key material can be added again later.
int q8z_config_free_session_ticket_keys(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    if (config->ticket_keys != nullptr) {
        uint32_t count = 0;
        Q8Z_GUARD(q8z_set_len(config->ticket_keys, &count));
        // Going from the last index down means a removal cannot shift an entry that is still to be
        // visited.
        for (uint32_t i = count; i > 0; --i) {
            Q8Z_GUARD(remove_ticket_key(config, i - 1));
        }
        Q8Z_GUARD(q8z_set_free_p(&config->ticket_keys));
    }
    if (config->ticket_key_hashes != nullptr) {
        Q8Z_GUARD(q8z_set_free_p(&config->ticket_key_hashes));
    }
    return 0;
}

// An index of 0 or more removes that key whatever its age; a negative index removes all keys whose
// two lifetimes have passed.
int q8z_config_wipe_expired_ticket_crypto_keys(q8z_config *config, int8_t expired_key_index) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(config->ticket_keys);
    if (expired_key_index >= 0) {
        return remove_ticket_key(config, static_cast<uint32_t>(expired_key_index));
    }
    uint64_t now = 0;
    Q8Z_GUARD(wall_clock_now(config, &now));
    uint32_t count = 0;
    Q8Z_GUARD(q8z_set_len(config->ticket_keys, &count));
    // Runs backwards because entries are removed during the walk.
    for (uint32_t i = count; i > 0; --i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_set_get(config->ticket_keys, i - 1, &element));
        const auto *key = static_cast<const q8z_ticket_key *>(element);
        // With an introduction at 1000, an encrypt-decrypt lifetime of 100 and a decrypt lifetime
        // of 50, a key is kept at 1149 and removed at 1150.
        if (now >= key->intro_timestamp + config->encrypt_decrypt_key_lifetime_in_nanos +
                       config->decrypt_key_lifetime_in_nanos) {
            Q8Z_GUARD(remove_ticket_key(config, i - 1));
        }
    }
    return 0;
}

// The key set must already exist. The caller wipes its record right after this call, so the set
// has to hold its own copy.
int q8z_config_store_ticket_key(q8z_config *config, q8z_ticket_key *key) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(key);
    Q8Z_GUARD(q8z_set_add(config->ticket_keys, key));
    return 0;
}

// Derives the stored AES key and implicit AAD from the caller's key material and files them under
// a name. The checks on length, limit and name come before any derivation, so a rejected request
// leaves no secrets behind. The caller's key buffer is only read and stays the caller's to wipe.
int q8z_config_add_ticket_crypto_key(q8z_config *config, const uint8_t *name, uint32_t name_len, uint8_t *key,
                                     uint32_t key_len, uint64_t intro_time_in_seconds_from_epoch) {
    Q8Z_ENSURE_REF(config);
    Q8Z_ENSURE_REF(name);
    Q8Z_ENSURE_REF(key);
    // With tickets and cache both off the call succeeds without storing anything, so one of them
    // has to be switched on first.
    if (!config->use_tickets && !config->use_session_cache) {
        return 0;
    }
    Q8Z_GUARD(init_ticket_sets(config));
    // Expired keys are dropped before the count is taken, so they neither use up the limit nor
    // block their names.
    Q8Z_GUARD(q8z_config_wipe_expired_ticket_crypto_keys(config, -1));
    Q8Z_ENSURE(key_len != 0, Q8Z_ERR_INVALID_TICKET_KEY_LENGTH);
    uint32_t count = 0;
    Q8Z_GUARD(q8z_set_len(config->ticket_keys, &count));
    Q8Z_ENSURE(count < Q8Z_MAX_TICKET_KEYS, Q8Z_ERR_TICKET_KEY_LIMIT);
    Q8Z_ENSURE(name_len >= 1 && name_len <= Q8Z_TICKET_KEY_NAME_LEN, Q8Z_ERR_INVALID_TICKET_KEY_NAME_OR_NAME_LENGTH);
    q8z_ticket_key record{};
    // The record starts zeroed, so a shorter name is padded with zeros to the full field.
    std::memcpy(record.key_name, name, name_len);
    for (uint32_t i = 0; i < count; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_set_get(config->ticket_keys, i, &element));
        // Compares the whole padded field, so a one-byte name equals the same byte followed by
        // explicit zeros.
        Q8Z_ENSURE(std::memcmp(static_cast<q8z_ticket_key *>(element)->key_name, record.key_name,
                               Q8Z_TICKET_KEY_NAME_LEN) != 0,
                   Q8Z_ERR_INVALID_TICKET_KEY_NAME_OR_NAME_LENGTH);
    }

    // 44 bytes from HKDF-SHA256 over the key (empty salt and info): the AES key and the AAD.
    uint8_t derived[Q8Z_AES256_GCM_KEY_LEN + Q8Z_TICKET_AAD_IMPLICIT_LEN] = {};
    q8z_hmac_state hmac{};
    uint8_t empty = 0;
    q8z_blob salt{};
    q8z_blob info{};
    q8z_blob in{};
    q8z_blob out{};
    int rc = -1;
    uint8_t digest[Q8Z_TICKET_KEY_HASH_LEN] = {};
    q8z_hash_state hash{};
    do {
        // Salt and info have length zero but still get a valid address to point at.
        if (q8z_blob_init(&salt, &empty, 0) < 0 || q8z_blob_init(&info, &empty, 0) < 0 ||
            q8z_blob_init(&in, key, key_len) < 0 || q8z_blob_init(&out, derived, sizeof(derived)) < 0 ||
            q8z_hmac_new(&hmac) < 0 || q8z_hkdf(&hmac, Q8Z_HMAC_SHA256, &salt, &in, &info, &out) < 0) {
            break;
        }
        // The digest is taken over the derived bytes rather than the input, so the digest set
        // holds neither the key nor anything computed directly from the caller's buffer.
        if (q8z_hash_new(&hash) < 0 || q8z_hash_init(&hash, Q8Z_HASH_SHA1) < 0 ||
            q8z_hash_update(&hash, derived, sizeof(derived)) < 0 || q8z_hash_digest(&hash, digest, sizeof(digest)) < 0) {
            break;
        }
        rc = 0;
    } while (false);
    (void)q8z_hmac_free(&hmac);
    (void)q8z_hash_free(&hash);
    // The derived bytes may be partly filled after a failure, so they are wiped here too.
    if (rc < 0) {
        OPENSSL_cleanse(derived, sizeof(derived));
        return -1;
    }

    // The same key material may not be added twice; the digest set is bounded.
    uint32_t hashes = 0;
    Q8Z_GUARD(q8z_set_len(config->ticket_key_hashes, &hashes));
    // A full digest set is thrown away and started afresh, which keeps it bounded; material seen
    // before that point is then no longer recognised.
    if (hashes >= Q8Z_MAX_TICKET_KEY_HASHES) {
        Q8Z_GUARD(q8z_set_free_p(&config->ticket_key_hashes));
        config->ticket_key_hashes = q8z_set_new(Q8Z_TICKET_KEY_HASH_LEN, ticket_key_hash_compare);
        Q8Z_ENSURE_REF(config->ticket_key_hashes);
    }
    // Removing a ticket key leaves its digest here, so material that has expired is still refused
    // when it is offered again.
    if (q8z_set_add(config->ticket_key_hashes, digest) < 0) {
        OPENSSL_cleanse(derived, sizeof(derived));
        return -1;
    }

    // The first part of the derived bytes is the AES key and the rest the AAD, so both offsets
    // must agree with the size of derived.
    std::memcpy(record.aes_key, derived, Q8Z_AES256_GCM_KEY_LEN);
    std::memcpy(record.implicit_aad, derived + Q8Z_AES256_GCM_KEY_LEN, Q8Z_TICKET_AAD_IMPLICIT_LEN);
    OPENSSL_cleanse(derived, sizeof(derived));
    // Zero stands for now and is read from the configured clock, already in nanoseconds; other
    // values arrive in seconds and are converted.
    if (intro_time_in_seconds_from_epoch == 0) {
        if (wall_clock_now(config, &record.intro_timestamp) < 0) {
            OPENSSL_cleanse(&record, sizeof(record));
            return -1;
        }
    } else {
        record.intro_timestamp = intro_time_in_seconds_from_epoch * 1000000000ULL;
    }
    rc = q8z_config_store_ticket_key(config, &record);
    // The stack copy holds the AES key, so it is wiped whether or not storing worked, which is why
    // the result is kept in rc first.
    OPENSSL_cleanse(&record, sizeof(record));
    return rc;
}

// Consulted by add_name as chains are added, so it has to be set before the certificates whose
// conflicts it should settle. Null restores the rule that the first chain wins.
int q8z_config_set_cert_tiebreak_callback(q8z_config *config, q8z_cert_tiebreak_callback cert_tiebreak_cb) {
    Q8Z_ENSURE_REF(config);
    config->cert_tiebreak_cb = cert_tiebreak_cb;
    return 0;
}

int q8z_config_enable_cert_req_dss_legacy_compat(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    config->cert_req_dss_legacy_compat_enabled = 1;
    return 0;
}

int q8z_config_set_async_pkey_callback(q8z_config *config, q8z_async_pkey_fn fn) {
    Q8Z_ENSURE_REF(config);
    config->async_pkey_cb = fn;
    return 0;
}

int q8z_config_set_async_pkey_validation_mode(q8z_config *config, q8z_async_pkey_validation_mode mode) {
    Q8Z_ENSURE_REF(config);
    // As with the alert behaviour, only the named modes are accepted and a refused value leaves
    // the old mode in force.
    switch (mode) {
        case Q8Z_ASYNC_PKEY_VALIDATION_FAST:
        case Q8Z_ASYNC_PKEY_VALIDATION_STRICT:
            config->async_pkey_validation_mode = mode;
            return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_INVALID_ARGUMENT);
}

int q8z_config_set_psk_selection_callback(q8z_config *config, q8z_psk_selection_callback cb, void *context) {
    Q8Z_ENSURE_REF(config);
    config->psk_selection_cb = cb;
    config->psk_selection_ctx = context;
    return 0;
}

int q8z_config_set_key_log_cb(q8z_config *config, q8z_key_log_fn callback, void *ctx) {
    Q8Z_ENSURE_REF(config);
    config->key_log_cb = callback;
    config->key_log_ctx = ctx;
    return 0;
}

// Turns off client authentication, the OCSP check and certificate validation together. The trust
// store keeps its content, unlike with q8z_config_disable_x509_verification.
int q8z_config_set_unsafe_for_testing(q8z_config *config) {
    // Outside a unit test the environment variable has to exist, but its value is not examined.
    // The gate keeps these settings out of ordinary processes.
    Q8Z_ENSURE(q8z_in_unit_test() || std::getenv("Q8Z_INTEG_TEST") != nullptr, Q8Z_ERR_NOT_IN_UNIT_TEST);
    Q8Z_ENSURE_REF(config);
    config->client_cert_auth_type = Q8Z_CERT_AUTH_NONE;
    config->check_ocsp = 0;
    config->disable_x509_validation = 1;
    return 0;
}

}  // extern "C"

extern "C" {

// Returns 1 when at least one key may still encrypt new tickets and 0 when none may. A key that is
// past this period but not yet removed can still be in the set and does not count.
int q8z_config_is_encrypt_decrypt_key_available(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    // Absent sets mean that no key was ever added or that they were freed, which is an ordinary no
    // rather than an error.
    if (config->ticket_keys == nullptr) {
        return 0;
    }
    uint64_t now = 0;
    Q8Z_GUARD(wall_clock_now(config, &now));
    uint32_t count = 0;
    Q8Z_GUARD(q8z_set_len(config->ticket_keys, &count));
    for (uint32_t i = 0; i < count; ++i) {
        void *element = nullptr;
        Q8Z_GUARD(q8z_set_get(config->ticket_keys, i, &element));
        const auto *key = static_cast<const q8z_ticket_key *>(element);
        // Both bounds are strict: with an introduction at 1000 and a lifetime of 100, the key
        // counts from 1001 to 1099. A key with a future introduction time is therefore skipped
        // until its time has come.
        if (key->intro_timestamp < now && now < key->intro_timestamp + config->encrypt_decrypt_key_lifetime_in_nanos) {
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
