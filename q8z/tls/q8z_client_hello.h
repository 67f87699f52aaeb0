// The ClientHello as a server keeps it: the raw message, its parsed extensions and a view of its
// cipher suites. Parsing and processing come with the handshake. Private to q8z.
#pragma once

#include "q8z/blob.h"
#include "q8z/stuffer.h"
#include "tls/extensions/q8z_extension_type.h"

extern "C" {

struct q8z_client_hello {
    struct q8z_stuffer raw_message; // growable, owned
    struct q8z_parsed_extensions_list extensions;
    struct q8z_blob cipher_suites; // view into raw_message
    unsigned parsed : 1;
    unsigned callback_async_blocked : 1;
    unsigned callback_async_done : 1;
    // The hello came in an SSLv2 record (top bit of the record header's first byte): only the
    // record header tells the two forms apart, never the version the hello carries.
    unsigned sslv2 : 1;
};

// Frees the raw message and forgets the views into it.
int q8z_client_hello_free(struct q8z_client_hello *client_hello);

}  // extern "C"
