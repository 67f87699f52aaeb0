// The RAND engine: libcrypto's default random method for the whole process, answered by the
// calling thread's private generator. The only file of q8z that uses the ENGINE and RAND_METHOD
// interfaces (deprecated in OpenSSL 3, still the one way to replace the default method).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/macros.h"
#include "q8z/random.h"
#include "utils/q8z_random_internal.h"

namespace {

constexpr char kEngineId[] = "q8z_rand";
constexpr char kEngineName[] = "q8z entropy generator";

int q8z_openssl_compat_rand(unsigned char *buf, int num) {
    if (num < 0 || (num > 0 && buf == nullptr)) {
        return 0;
    }
    q8z_blob out{};
    if (q8z_blob_init(&out, buf, static_cast<uint32_t>(num)) != 0) {
        return 0;
    }
    return q8z_result_is_ok(q8z_get_private_random_data(&out)) ? 1 : 0;
}

int q8z_openssl_compat_status() { return 1; }

int q8z_openssl_compat_init(ENGINE *) { return 1; }

const RAND_METHOD q8z_openssl_rand_method = {
    nullptr,                    // seed
    q8z_openssl_compat_rand,    // bytes
    nullptr,                    // cleanup
    nullptr,                    // add
    q8z_openssl_compat_rand,    // pseudorand
    q8z_openssl_compat_status,  // status
};

struct engine_ref {
    ENGINE *e;
    ~engine_ref() {
        if (e != nullptr) {
            ENGINE_free(e);
        }
    }
};

}  // namespace

int q8z_rand_engine_install() {
    // A second initialisation replaces the engine of the first.
    q8z_rand_engine_release();
    {
        engine_ref fresh{ENGINE_new()};
        Q8Z_ENSURE(fresh.e != nullptr, Q8Z_ERR_OPEN_RANDOM);
        Q8Z_ENSURE(ENGINE_set_id(fresh.e, kEngineId) == 1, Q8Z_ERR_OPEN_RANDOM);
        Q8Z_ENSURE(ENGINE_set_name(fresh.e, kEngineName) == 1, Q8Z_ERR_OPEN_RANDOM);
        Q8Z_ENSURE(ENGINE_set_flags(fresh.e, ENGINE_FLAGS_NO_REGISTER_ALL) == 1, Q8Z_ERR_OPEN_RANDOM);
        Q8Z_ENSURE(ENGINE_set_init_function(fresh.e, q8z_openssl_compat_init) == 1, Q8Z_ERR_OPEN_RANDOM);
        Q8Z_ENSURE(ENGINE_set_RAND(fresh.e, &q8z_openssl_rand_method) == 1, Q8Z_ERR_OPEN_RANDOM);
        Q8Z_ENSURE(ENGINE_add(fresh.e) == 1, Q8Z_ERR_OPEN_RANDOM);
    }
    engine_ref added{ENGINE_by_id(kEngineId)};
    Q8Z_ENSURE(added.e != nullptr, Q8Z_ERR_OPEN_RANDOM);
    Q8Z_ENSURE(ENGINE_init(added.e) == 1, Q8Z_ERR_OPEN_RANDOM);
    Q8Z_ENSURE(ENGINE_set_default(added.e, ENGINE_METHOD_RAND) == 1, Q8Z_ERR_OPEN_RANDOM);
    // libcrypto keeps the random method it resolved on its first random request; a process that
    // drew random bytes before this point would otherwise keep libcrypto's own generator.
    Q8Z_ENSURE(RAND_set_rand_engine(added.e) == 1, Q8Z_ERR_OPEN_RANDOM);
    return 0;
}

void q8z_rand_engine_release() {
    // An engine that is not registered leaves errors on libcrypto's queue: drop them.
    ERR_set_mark();
    ENGINE *e = ENGINE_by_id(kEngineId);
    ERR_pop_to_mark();
    if (e == nullptr) {
        return;
    }
    // Drop libcrypto's hold on the method and the default registration, then the engine itself,
    // so that libcrypto's own generator serves random requests again.
    RAND_set_rand_method(nullptr);
    ENGINE_unregister_RAND(e);
    ENGINE_remove(e);
    ENGINE_finish(e);
    ENGINE_free(e);
}
