// The process-wide FIPS flag and the MD5 allowance on EVP digest contexts.
#include <openssl/evp.h>

#include "internal/macros.h"
#include "q8z/hash.h"
#include "utils/q8z_safety.h"

namespace {
// Gates MD5 use on EVP digest contexts behind one process-wide mode flag, which is off after init
// and which the test setter changes only inside a unit test.
int g_fips_mode = 0;
}

extern "C" {

int q8z_fips_init(void) {
    g_fips_mode = 0;
    return 0;
}

int q8z_is_in_fips_mode(void) { return g_fips_mode; }

int q8z_fips_mode_set_for_testing(bool on) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    g_fips_mode = on ? 1 : 0;
    return 0;
}

int q8z_digest_allow_md5_for_fips(q8z_evp_digest *evp_digest) {
    Q8Z_ENSURE_REF(evp_digest);
    // The context must already be allocated and the mode switched on, otherwise the allowance
    // fails.
    Q8Z_ENSURE(q8z_is_in_fips_mode() && evp_digest->ctx != nullptr, Q8Z_ERR_ALLOW_MD5_FOR_FIPS_FAILED);
    EVP_MD_CTX_set_flags(evp_digest->ctx, EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
    return 0;
}

q8z_result q8z_digest_is_md5_allowed_for_fips(q8z_evp_digest *evp_digest, bool *out) {
    Q8Z_ENSURE_REF(out);
    *out = false;
    // The mode is tested before the context flags, because q8z_hash_init also asks about states of
    // the low-level table.
    if (evp_digest != nullptr && evp_digest->ctx != nullptr && q8z_is_in_fips_mode() &&
        EVP_MD_CTX_test_flags(evp_digest->ctx, EVP_MD_CTX_FLAG_NON_FIPS_ALLOW)) {
        *out = true;
    }
    return Q8Z_OK_RESULT;
}

}  // extern "C"
