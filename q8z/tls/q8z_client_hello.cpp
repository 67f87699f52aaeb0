// The ClientHello a server keeps.
#include "tls/q8z_client_hello.h"

#include "internal/macros.h"

extern "C" {

int q8z_client_hello_free(q8z_client_hello *client_hello) {
    Q8Z_ENSURE_REF(client_hello);
    Q8Z_GUARD(q8z_stuffer_free(&client_hello->raw_message));
    // Both pointed into the raw message.
    client_hello->cipher_suites.data = nullptr;
    client_hello->extensions.raw.data = nullptr;
    client_hello->callback_async_blocked = 0;
    client_hello->callback_async_done = 0;
    client_hello->sslv2 = 0;
    return 0;
}

}  // extern "C"
