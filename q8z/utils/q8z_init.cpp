// Library start-up and clean-up.
#include "q8z/init.h"

#include <cstdlib>

#include "internal/macros.h"
#include "pq-crypto/q8z_pq.h"
#include "q8z/hash.h"
#include "q8z/mem.h"
#include "q8z/random.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_config.h"
#include "tls/q8z_security_policies.h"

extern "C" {

// Stops at the first step that fails and returns its error; steps already done stay initialised.
static int q8z_init_state(void) {
    Q8Z_GUARD(q8z_fips_init());
    Q8Z_GUARD(q8z_mem_init());
    Q8Z_GUARD(q8z_rand_init());
    Q8Z_GUARD(q8z_cipher_suites_init());
    Q8Z_GUARD(q8z_security_policies_init());
    Q8Z_GUARD(q8z_config_defaults_init());
    Q8Z_GUARD(q8z_extension_type_init());
    Q8Z_GUARD(q8z_pq_init());
    return 0;
}

static void q8z_init_stack_traces(void) {
    // Presence alone counts, so even Q8Z_PRINT_STACKTRACE=0 turns traces on.
    if (std::getenv("Q8Z_PRINT_STACKTRACE") != nullptr) {
        q8z_stack_traces_enabled_set(true);
    }
}

int q8z_init(void) {
    Q8Z_GUARD(q8z_init_state());
    // Registered last, so a failed start leaves no exit handler behind.
    Q8Z_ENSURE(atexit(q8z_cleanup_atexit) == 0, Q8Z_ERR_ATEXIT);
    q8z_init_stack_traces();
    return 0;
}

int q8z_init_without_exit_cleanup(void) {
    Q8Z_GUARD(q8z_init_state());
    q8z_init_stack_traces();
    return 0;
}

int q8z_cleanup(void) {
    // Covers the calling thread's random state only; process-wide state waits for
    // q8z_cleanup_atexit.
    Q8Z_GUARD(q8z_rand_cleanup_thread());
    return 0;
}

void q8z_cleanup_atexit(void) {
    // Undoes start-up in reverse: configurations, random, then memory. Results are dropped so one
    // failure can't skip later steps.
    q8z_wipe_static_configs();
    (void)q8z_rand_cleanup_thread();
    (void)q8z_rand_cleanup();
    (void)q8z_mem_cleanup();
}

}  // extern "C"
