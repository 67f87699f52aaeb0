// The certificate_list of a Certificate message. Kept apart from the rest of the certificate
// code because it reads the connection (negotiated version, the certificate-entry extensions).
#include "internal/macros.h"
#include "q8z/cert_chain.h"
#include "tls/extensions/q8z_extension_type.h"
#include "tls/q8z_connection.h"

extern "C" {

int q8z_send_cert_chain(q8z_connection *conn, q8z_stuffer *out, q8z_cert_chain_and_key *chain_and_key) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(chain_and_key);
    Q8Z_ENSURE_REF(chain_and_key->cert_chain);
    const q8z_cert *leaf = chain_and_key->cert_chain->head;
    Q8Z_ENSURE_REF(leaf);
    const bool tls13 = q8z_connection_get_protocol_version(conn) == Q8Z_TLS13;

    q8z_stuffer_reservation total{};
    Q8Z_GUARD(q8z_stuffer_reserve_uint24(out, &total));
    for (const q8z_cert *cert = leaf; cert != nullptr; cert = cert->next) {
        Q8Z_GUARD(q8z_stuffer_write_uint24(out, cert->raw.size));
        Q8Z_GUARD(q8z_stuffer_write_bytes(out, cert->raw.data, cert->raw.size));
        if (!tls13) {
            continue;
        }
        // TLS 1.3 certificate entries carry extensions: the leaf's status and SCT entries, an
        // empty list after every other certificate.
        if (cert == leaf) {
            Q8Z_GUARD(q8z_extension_list_send(Q8Z_EXTENSION_LIST_CERTIFICATE, conn, out));
        } else {
            Q8Z_GUARD(q8z_stuffer_write_uint16(out, 0));
        }
    }
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&total));
    return 0;
}

}  // extern "C"
