/*
 * The one list of q8z error codes: type, name and English text of every code.
 *
 * Q8Z_ERROR_TABLE(FIRST, NEXT) expands FIRST(type, name, text) for the first code of each
 * type (its value is the type's start, type << 26) and NEXT(type, name, text) for every
 * following code of the same type (value one above the previous one). The enumeration,
 * q8z_strerror, q8z_strerror_name and the tests are all generated from this list, so a
 * code, its name and its text cannot drift apart.
 */
#ifndef Q8Z_ERROR_TABLE_H
#define Q8Z_ERROR_TABLE_H

/* clang-format off */
#define Q8Z_ERROR_TABLE(FIRST, NEXT) \
    FIRST(OK, Q8Z_ERR_OK, "no error") \
    FIRST(IO, Q8Z_ERR_IO, "underlying I/O operation failed, check system errno") \
    FIRST(CLOSED, Q8Z_ERR_CLOSED, "connection is closed") \
    FIRST(BLOCKED, Q8Z_ERR_IO_BLOCKED, "underlying I/O operation would block") \
    NEXT(BLOCKED, Q8Z_ERR_ASYNC_BLOCKED, "blocked on external async function invocation") \
    NEXT(BLOCKED, Q8Z_ERR_EARLY_DATA_BLOCKED, "Blocked on early data") \
    FIRST(ALERT, Q8Z_ERR_ALERT, "TLS alert received") \
    FIRST(PROTO, Q8Z_ERR_ENCRYPT, "error encrypting data") \
    NEXT(PROTO, Q8Z_ERR_DECRYPT, "error decrypting data") \
    NEXT(PROTO, Q8Z_ERR_BAD_MESSAGE, "Bad message encountered") \
    NEXT(PROTO, Q8Z_ERR_KEY_INIT, "error initializing encryption key") \
    NEXT(PROTO, Q8Z_ERR_KEY_DESTROY, "error destroying encryption key") \
    NEXT(PROTO, Q8Z_ERR_DH_SERIALIZING, "error serializing Diffie-Hellman parameters") \
    NEXT(PROTO, Q8Z_ERR_DH_SHARED_SECRET, "error computing Diffie-Hellman shared secret") \
    NEXT(PROTO, Q8Z_ERR_DH_WRITING_PUBLIC_KEY, "error writing Diffie-Hellman public key") \
    NEXT(PROTO, Q8Z_ERR_DH_FAILED_SIGNING, "error signing Diffie-Hellman values") \
    NEXT(PROTO, Q8Z_ERR_DH_COPYING_PARAMETERS, "error copying Diffie-Hellman parameters") \
    NEXT(PROTO, Q8Z_ERR_DH_GENERATING_PARAMETERS, "error generating Diffie-Hellman parameters") \
    NEXT(PROTO, Q8Z_ERR_CIPHER_NOT_SUPPORTED, "Cipher is not supported") \
    NEXT(PROTO, Q8Z_ERR_NO_APPLICATION_PROTOCOL, "No supported application protocol to negotiate") \
    NEXT(PROTO, Q8Z_ERR_FALLBACK_DETECTED, "TLS fallback detected") \
    NEXT(PROTO, Q8Z_ERR_HASH_DIGEST_FAILED, "failed to create hash digest") \
    NEXT(PROTO, Q8Z_ERR_HASH_INIT_FAILED, "error initializing hash") \
    NEXT(PROTO, Q8Z_ERR_HASH_UPDATE_FAILED, "error updating hash") \
    NEXT(PROTO, Q8Z_ERR_HASH_COPY_FAILED, "error copying hash") \
    NEXT(PROTO, Q8Z_ERR_HASH_WIPE_FAILED, "error wiping hash") \
    NEXT(PROTO, Q8Z_ERR_HASH_NOT_READY, "hash not in a valid state for the attempted operation") \
    NEXT(PROTO, Q8Z_ERR_ALLOW_MD5_FOR_FIPS_FAILED, "error allowing MD5 to be used when in FIPS mode") \
    NEXT(PROTO, Q8Z_ERR_DECODE_CERTIFICATE, "error decoding certificate") \
    NEXT(PROTO, Q8Z_ERR_DECODE_PRIVATE_KEY, "error decoding private key") \
    NEXT(PROTO, Q8Z_ERR_INVALID_HELLO_RETRY, "invalid hello retry request") \
    NEXT(PROTO, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHM, "Invalid signature algorithm") \
    NEXT(PROTO, Q8Z_ERR_INVALID_SIGNATURE_SCHEME, "Invalid signature scheme") \
    NEXT(PROTO, Q8Z_ERR_CBC_VERIFY, "Failed CBC verification") \
    NEXT(PROTO, Q8Z_ERR_DH_COPYING_PUBLIC_KEY, "error copying Diffie-Hellman public key") \
    NEXT(PROTO, Q8Z_ERR_SIGN, "error signing data") \
    NEXT(PROTO, Q8Z_ERR_VERIFY_SIGNATURE, "error verifying signature") \
    NEXT(PROTO, Q8Z_ERR_ECDHE_GEN_KEY, "Failed to generate an ECDHE key") \
    NEXT(PROTO, Q8Z_ERR_ECDHE_SHARED_SECRET, "Error computing ECDHE shared secret") \
    NEXT(PROTO, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE, "Unsupported EC curve was presented during an ECDHE handshake") \
    NEXT(PROTO, Q8Z_ERR_ECDSA_UNSUPPORTED_CURVE, "Unsupported EC curve was presented during an ECDSA SignatureScheme handshake") \
    NEXT(PROTO, Q8Z_ERR_ECDHE_SERIALIZING, "Error serializing ECDHE public") \
    NEXT(PROTO, Q8Z_ERR_KEM_UNSUPPORTED_PARAMS, "Unsupported KEM params was presented during a handshake that uses a KEM") \
    NEXT(PROTO, Q8Z_ERR_SHUTDOWN_RECORD_TYPE, "Non alert record received during q8z_shutdown()") \
    NEXT(PROTO, Q8Z_ERR_SHUTDOWN_CLOSED, "Peer closed before sending their close_notify") \
    NEXT(PROTO, Q8Z_ERR_NON_EMPTY_RENEGOTIATION_INFO, "renegotiation_info should be empty") \
    NEXT(PROTO, Q8Z_ERR_RECORD_LIMIT, "TLS record limit reached") \
    NEXT(PROTO, Q8Z_ERR_CERT_UNTRUSTED, "Certificate is untrusted") \
    NEXT(PROTO, Q8Z_ERR_CERT_TYPE_UNSUPPORTED, "Certificate Type is unsupported") \
    NEXT(PROTO, Q8Z_ERR_INVALID_MAX_FRAG_LEN, "invalid Maximum Fragmentation Length encountered") \
    NEXT(PROTO, Q8Z_ERR_MAX_FRAG_LEN_MISMATCH, "Negotiated Maximum Fragmentation Length from server does not match the requested length by client") \
    NEXT(PROTO, Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED, "TLS protocol version is not supported by configuration") \
    NEXT(PROTO, Q8Z_ERR_BAD_KEY_SHARE, "Bad key share received") \
    NEXT(PROTO, Q8Z_ERR_CANCELLED, "handshake was cancelled") \
    NEXT(PROTO, Q8Z_ERR_PROTOCOL_DOWNGRADE_DETECTED, "Protocol downgrade detected by client") \
    NEXT(PROTO, Q8Z_ERR_MAX_INNER_PLAINTEXT_SIZE, "Inner plaintext size exceeds limit") \
    NEXT(PROTO, Q8Z_ERR_RECORD_STUFFER_SIZE, "Record stuffer out of space") \
    NEXT(PROTO, Q8Z_ERR_FRAGMENT_LENGTH_TOO_LARGE, "Fragment length is too large") \
    NEXT(PROTO, Q8Z_ERR_FRAGMENT_LENGTH_TOO_SMALL, "Fragment length is too small") \
    NEXT(PROTO, Q8Z_ERR_RECORD_STUFFER_NEEDS_DRAINING, "Record stuffer needs to be drained first") \
    NEXT(PROTO, Q8Z_ERR_MISSING_EXTENSION, "Mandatory extension not received") \
    NEXT(PROTO, Q8Z_ERR_UNSUPPORTED_EXTENSION, "Illegal use of a known, supported extension") \
    NEXT(PROTO, Q8Z_ERR_DUPLICATE_EXTENSION, "Extension block contains two or more extensions of the same type") \
    NEXT(PROTO, Q8Z_ERR_MAX_EARLY_DATA_SIZE, "Maximum early data bytes exceeded") \
    NEXT(PROTO, Q8Z_ERR_EARLY_DATA_TRIAL_DECRYPT, "Unable to decrypt rejected early data") \
    NEXT(PROTO, Q8Z_ERR_CERT_INVALID_PURPOSE, "Certificate is not valid for its role (its extended key usage or key usage does not allow it)") \
    FIRST(INTERNAL, Q8Z_ERR_MADVISE, "error calling madvise") \
    NEXT(INTERNAL, Q8Z_ERR_ALLOC, "error allocating memory") \
    NEXT(INTERNAL, Q8Z_ERR_MLOCK, "error calling mlock (Did you run prlimit?)") \
    NEXT(INTERNAL, Q8Z_ERR_MUNLOCK, "error calling munlock") \
    NEXT(INTERNAL, Q8Z_ERR_FSTAT, "error calling fstat") \
    NEXT(INTERNAL, Q8Z_ERR_OPEN, "error calling open") \
    NEXT(INTERNAL, Q8Z_ERR_MMAP, "error calling mmap") \
    NEXT(INTERNAL, Q8Z_ERR_ATEXIT, "error calling atexit") \
    NEXT(INTERNAL, Q8Z_ERR_NOMEM, "no memory") \
    NEXT(INTERNAL, Q8Z_ERR_NULL, "NULL pointer encountered") \
    NEXT(INTERNAL, Q8Z_ERR_SAFETY, "a safety check failed") \
    NEXT(INTERNAL, Q8Z_ERR_INITIALIZED, "q8z is initialized") \
    NEXT(INTERNAL, Q8Z_ERR_NOT_INITIALIZED, "q8z not initialized") \
    NEXT(INTERNAL, Q8Z_ERR_RANDOM_UNINITIALIZED, "q8z entropy not initialized") \
    NEXT(INTERNAL, Q8Z_ERR_OPEN_RANDOM, "error opening urandom") \
    NEXT(INTERNAL, Q8Z_ERR_RESIZE_STATIC_STUFFER, "cannot resize a static stuffer") \
    NEXT(INTERNAL, Q8Z_ERR_RESIZE_TAINTED_STUFFER, "cannot resize a tainted stuffer") \
    NEXT(INTERNAL, Q8Z_ERR_STUFFER_OUT_OF_DATA, "stuffer is out of data") \
    NEXT(INTERNAL, Q8Z_ERR_STUFFER_IS_FULL, "stuffer is full") \
    NEXT(INTERNAL, Q8Z_ERR_STUFFER_NOT_FOUND, "stuffer expected bytes were not found") \
    NEXT(INTERNAL, Q8Z_ERR_STUFFER_HAS_UNPROCESSED_DATA, "stuffer has unprocessed data") \
    NEXT(INTERNAL, Q8Z_ERR_HASH_INVALID_ALGORITHM, "invalid hash algorithm") \
    NEXT(INTERNAL, Q8Z_ERR_PRF_INVALID_ALGORITHM, "invalid prf hash algorithm") \
    NEXT(INTERNAL, Q8Z_ERR_PRF_INVALID_SEED, "invalid prf seed") \
    NEXT(INTERNAL, Q8Z_ERR_P_HASH_INVALID_ALGORITHM, "invalid p_hash algorithm") \
    NEXT(INTERNAL, Q8Z_ERR_P_HASH_INIT_FAILED, "error initializing p_hash") \
    NEXT(INTERNAL, Q8Z_ERR_P_HASH_UPDATE_FAILED, "error updating p_hash") \
    NEXT(INTERNAL, Q8Z_ERR_P_HASH_FINAL_FAILED, "error creating p_hash digest") \
    NEXT(INTERNAL, Q8Z_ERR_P_HASH_WIPE_FAILED, "error wiping p_hash") \
    NEXT(INTERNAL, Q8Z_ERR_HMAC_INVALID_ALGORITHM, "invalid HMAC algorithm") \
    NEXT(INTERNAL, Q8Z_ERR_HKDF_OUTPUT_SIZE, "invalid HKDF output size") \
    NEXT(INTERNAL, Q8Z_ERR_ALERT_PRESENT, "TLS alert is already pending") \
    NEXT(INTERNAL, Q8Z_ERR_HANDSHAKE_STATE, "Invalid handshake state encountered") \
    NEXT(INTERNAL, Q8Z_ERR_SHUTDOWN_PAUSED, "q8z_shutdown() called while paused") \
    NEXT(INTERNAL, Q8Z_ERR_SIZE_MISMATCH, "size mismatch") \
    NEXT(INTERNAL, Q8Z_ERR_DRBG, "Error using Deterministic Random Bit Generator") \
    NEXT(INTERNAL, Q8Z_ERR_DRBG_REQUEST_SIZE, "Request for too much entropy") \
    NEXT(INTERNAL, Q8Z_ERR_KEY_CHECK, "Invalid key") \
    NEXT(INTERNAL, Q8Z_ERR_CIPHER_TYPE, "Unknown cipher type used") \
    NEXT(INTERNAL, Q8Z_ERR_MAP_DUPLICATE, "Duplicate map key inserted") \
    NEXT(INTERNAL, Q8Z_ERR_MAP_IMMUTABLE, "Attempt to update an immutable map") \
    NEXT(INTERNAL, Q8Z_ERR_MAP_MUTABLE, "Attempt to lookup a mutable map") \
    NEXT(INTERNAL, Q8Z_ERR_MAP_INVALID_MAP_SIZE, "Attempt to create a map with 0 capacity") \
    NEXT(INTERNAL, Q8Z_ERR_INITIAL_HMAC, "error calling into q8z_hmac_init") \
    NEXT(INTERNAL, Q8Z_ERR_INVALID_NONCE_TYPE, "Invalid AEAD nonce type") \
    NEXT(INTERNAL, Q8Z_ERR_UNIMPLEMENTED, "Unimplemented feature") \
    NEXT(INTERNAL, Q8Z_ERR_HANDSHAKE_UNREACHABLE, "Unreachable handshake state machine handler invoked") \
    NEXT(INTERNAL, Q8Z_ERR_READ, "error calling read") \
    NEXT(INTERNAL, Q8Z_ERR_WRITE, "error calling write") \
    NEXT(INTERNAL, Q8Z_ERR_BAD_FD, "Invalid file descriptor") \
    NEXT(INTERNAL, Q8Z_ERR_RDRAND_FAILED, "Error executing rdrand instruction") \
    NEXT(INTERNAL, Q8Z_ERR_FAILED_CACHE_RETRIEVAL, "Failed cache retrieval") \
    NEXT(INTERNAL, Q8Z_ERR_X509_TRUST_STORE, "Error initializing trust store") \
    NEXT(INTERNAL, Q8Z_ERR_UNKNOWN_PROTOCOL_VERSION, "Error determining client protocol version") \
    NEXT(INTERNAL, Q8Z_ERR_NULL_CN_NAME, "Error parsing CN names") \
    NEXT(INTERNAL, Q8Z_ERR_NULL_SANS, "Error parsing SANS") \
    NEXT(INTERNAL, Q8Z_ERR_CLIENT_HELLO_VERSION, "Could not get client hello version") \
    NEXT(INTERNAL, Q8Z_ERR_CLIENT_PROTOCOL_VERSION, "Could not get client protocol version") \
    NEXT(INTERNAL, Q8Z_ERR_SERVER_PROTOCOL_VERSION, "Could not get server protocol version") \
    NEXT(INTERNAL, Q8Z_ERR_ACTUAL_PROTOCOL_VERSION, "Could not get actual protocol version") \
    NEXT(INTERNAL, Q8Z_ERR_POLLING_FROM_SOCKET, "Error polling from socket") \
    NEXT(INTERNAL, Q8Z_ERR_RECV_STUFFER_FROM_CONN, "Error receiving stuffer from connection") \
    NEXT(INTERNAL, Q8Z_ERR_SEND_STUFFER_TO_CONN, "Error sending stuffer to connection") \
    NEXT(INTERNAL, Q8Z_ERR_PRECONDITION_VIOLATION, "Precondition violation") \
    NEXT(INTERNAL, Q8Z_ERR_POSTCONDITION_VIOLATION, "Postcondition violation") \
    NEXT(INTERNAL, Q8Z_ERR_INTEGER_OVERFLOW, "Integer overflow violation") \
    NEXT(INTERNAL, Q8Z_ERR_ARRAY_INDEX_OOB, "Array index out of bounds") \
    NEXT(INTERNAL, Q8Z_ERR_FREE_STATIC_BLOB, "Cannot free a static blob") \
    NEXT(INTERNAL, Q8Z_ERR_RESIZE_STATIC_BLOB, "Cannot resize a static blob") \
    NEXT(INTERNAL, Q8Z_ERR_NO_SUPPORTED_LIBCRYPTO_API, "Try using a different version of Libcrypto") \
    NEXT(INTERNAL, Q8Z_ERR_RECORD_LENGTH_TOO_LARGE, "Record length exceeds protocol version maximum") \
    NEXT(INTERNAL, Q8Z_ERR_SET_DUPLICATE_VALUE, "Set already contains the provided value") \
    NEXT(INTERNAL, Q8Z_ERR_INVALID_PARSED_EXTENSIONS, "Invalid parsed extension data") \
    NEXT(INTERNAL, Q8Z_ERR_ASYNC_CALLBACK_FAILED, "Callback associated with async private keys function has failed") \
    NEXT(INTERNAL, Q8Z_ERR_ASYNC_MORE_THAN_ONE, "Only one asynchronous operation can be in-progress at the same time") \
    NEXT(INTERNAL, Q8Z_ERR_PQ_CRYPTO, "An error occurred in a post-quantum crypto function") \
    NEXT(INTERNAL, Q8Z_ERR_PQ_DISABLED, "Post-quantum crypto is disabled") \
    NEXT(INTERNAL, Q8Z_ERR_INVALID_CERT_STATE, "Invalid certificate state") \
    NEXT(INTERNAL, Q8Z_ERR_INVALID_EARLY_DATA_STATE, "Invalid early data state") \
    FIRST(USAGE, Q8Z_ERR_NO_ALERT, "No Alert present") \
    NEXT(USAGE, Q8Z_ERR_SERVER_MODE, "Operation not allowed in server mode") \
    NEXT(USAGE, Q8Z_ERR_CLIENT_MODE, "Operation not allowed in client mode") \
    NEXT(USAGE, Q8Z_ERR_CLIENT_MODE_DISABLED, "client connections not allowed") \
    NEXT(USAGE, Q8Z_ERR_TOO_MANY_CERTIFICATES, "only 1 certificate is supported in client mode") \
    NEXT(USAGE, Q8Z_ERR_TOO_MANY_SIGNATURE_SCHEMES, "Max supported length of SignatureAlgorithms/SignatureSchemes list is 64") \
    NEXT(USAGE, Q8Z_ERR_CLIENT_AUTH_NOT_SUPPORTED_IN_FIPS_MODE, "Client Auth is not supported when in FIPS mode") \
    NEXT(USAGE, Q8Z_ERR_INVALID_BASE64, "invalid base64 encountered") \
    NEXT(USAGE, Q8Z_ERR_INVALID_HEX, "invalid HEX encountered") \
    NEXT(USAGE, Q8Z_ERR_INVALID_PEM, "invalid PEM encountered") \
    NEXT(USAGE, Q8Z_ERR_DH_PARAMS_CREATE, "error creating Diffie-Hellman parameters") \
    NEXT(USAGE, Q8Z_ERR_DH_TOO_SMALL, "Diffie-Hellman parameters are too small") \
    NEXT(USAGE, Q8Z_ERR_DH_PARAMETER_CHECK, "Diffie-Hellman parameter check failed") \
    NEXT(USAGE, Q8Z_ERR_INVALID_PKCS3, "invalid PKCS3 encountered") \
    NEXT(USAGE, Q8Z_ERR_NO_CERTIFICATE_IN_PEM, "No certificate in PEM") \
    NEXT(USAGE, Q8Z_ERR_SERVER_NAME_TOO_LONG, "server name is too long") \
    NEXT(USAGE, Q8Z_ERR_NUM_DEFAULT_CERTIFICATES, "exceeded max default certificates or provided no default") \
    NEXT(USAGE, Q8Z_ERR_MULTIPLE_DEFAULT_CERTIFICATES_PER_AUTH_TYPE, "setting multiple default certificates per auth type is not allowed") \
    NEXT(USAGE, Q8Z_ERR_INVALID_CIPHER_PREFERENCES, "Invalid Cipher Preferences version") \
    NEXT(USAGE, Q8Z_ERR_INVALID_APPLICATION_PROTOCOL, "The supplied application protocol name is invalid") \
    NEXT(USAGE, Q8Z_ERR_KEY_MISMATCH, "public and private key do not match") \
    NEXT(USAGE, Q8Z_ERR_SEND_SIZE, "Retried q8z_send() size is invalid") \
    NEXT(USAGE, Q8Z_ERR_CORK_SET_ON_UNMANAGED, "Attempt to set connection cork management on unmanaged IO") \
    NEXT(USAGE, Q8Z_ERR_UNRECOGNIZED_EXTENSION, "TLS extension not recognized") \
    NEXT(USAGE, Q8Z_ERR_INVALID_SCT_LIST, "SCT list is invalid") \
    NEXT(USAGE, Q8Z_ERR_INVALID_OCSP_RESPONSE, "OCSP response is invalid") \
    NEXT(USAGE, Q8Z_ERR_UPDATING_EXTENSION, "Updating extension data failed") \
    NEXT(USAGE, Q8Z_ERR_INVALID_SERIALIZED_SESSION_STATE, "Serialized session state is not in valid format") \
    NEXT(USAGE, Q8Z_ERR_SERIALIZED_SESSION_STATE_TOO_LONG, "Serialized session state is too long") \
    NEXT(USAGE, Q8Z_ERR_SESSION_ID_TOO_LONG, "Session id is too long") \
    NEXT(USAGE, Q8Z_ERR_CLIENT_AUTH_NOT_SUPPORTED_IN_SESSION_RESUMPTION_MODE, "Client Auth is not supported in session resumption mode") \
    NEXT(USAGE, Q8Z_ERR_INVALID_TICKET_KEY_LENGTH, "Session ticket key length cannot be zero") \
    NEXT(USAGE, Q8Z_ERR_INVALID_TICKET_KEY_NAME_OR_NAME_LENGTH, "Invalid session ticket key name or name length") \
    NEXT(USAGE, Q8Z_ERR_TICKET_KEY_NOT_UNIQUE, "Cannot add session ticket key because it was added before") \
    NEXT(USAGE, Q8Z_ERR_TICKET_KEY_LIMIT, "Limit reached for unexpired session ticket keys") \
    NEXT(USAGE, Q8Z_ERR_NO_TICKET_ENCRYPT_DECRYPT_KEY, "No key in encrypt-decrypt state is available to encrypt a ticket") \
    NEXT(USAGE, Q8Z_ERR_ENCRYPT_DECRYPT_KEY_SELECTION_FAILED, "Failed to select a key from keys in encrypt-decrypt state") \
    NEXT(USAGE, Q8Z_ERR_KEY_USED_IN_SESSION_TICKET_NOT_FOUND, "Key used in already assigned session ticket not found for decryption") \
    NEXT(USAGE, Q8Z_ERR_SENDING_NST, "Error in session ticket status encountered before sending NST") \
    NEXT(USAGE, Q8Z_ERR_INVALID_DYNAMIC_THRESHOLD, "invalid dynamic record threshold") \
    NEXT(USAGE, Q8Z_ERR_INVALID_ARGUMENT, "invalid argument provided into a function call") \
    NEXT(USAGE, Q8Z_ERR_NOT_IN_UNIT_TEST, "Illegal configuration, can only be used during unit tests") \
    NEXT(USAGE, Q8Z_ERR_NOT_IN_TEST, "Illegal configuration, can only be used during unit or integration tests") \
    NEXT(USAGE, Q8Z_ERR_UNSUPPORTED_CPU, "Unsupported CPU architecture") \
    NEXT(USAGE, Q8Z_ERR_SESSION_ID_TOO_SHORT, "Session id is too short") \
    NEXT(USAGE, Q8Z_ERR_CONNECTION_CACHING_DISALLOWED, "This connection is not allowed to be cached") \
    NEXT(USAGE, Q8Z_ERR_SESSION_TICKET_NOT_SUPPORTED, "Session ticket not supported for this connection") \
    NEXT(USAGE, Q8Z_ERR_OCSP_NOT_SUPPORTED, "OCSP stapling was requested, but is not supported") \
    NEXT(USAGE, Q8Z_ERR_INVALID_SIGNATURE_ALGORITHMS_PREFERENCES, "Invalid signature algorithms preferences version") \
    NEXT(USAGE, Q8Z_RSA_PSS_NOT_SUPPORTED, "RSA-PSS signing not supported by underlying libcrypto implementation") \
    NEXT(USAGE, Q8Z_ERR_INVALID_ECC_PREFERENCES, "Invalid ecc curves preferences version") \
    NEXT(USAGE, Q8Z_ERR_INVALID_SECURITY_POLICY, "Invalid security policy") \
    NEXT(USAGE, Q8Z_ERR_INVALID_KEM_PREFERENCES, "Invalid kem preferences version") \
    NEXT(USAGE, Q8Z_ERR_ASYNC_ALREADY_PERFORMED, "Async operation was already performed, cannot perform it again") \
    NEXT(USAGE, Q8Z_ERR_ASYNC_NOT_PERFORMED, "Async operation is not performed, cannot apply its result") \
    NEXT(USAGE, Q8Z_ERR_ASYNC_WRONG_CONNECTION, "Async private key operation can only be consumed by connection which initiated it") \
    NEXT(USAGE, Q8Z_ERR_ASYNC_APPLY_WHILE_INVOKING, "Async private key operation cannot consumed inside async pkey callback") \
    NEXT(USAGE, Q8Z_ERR_ASYNC_ALREADY_APPLIED, "Async operation was already applied to connection, cannot apply it again") \
    NEXT(USAGE, Q8Z_ERR_UNSUPPORTED_WITH_QUIC, "Functionality not supported when running with QUIC support enabled") \
    NEXT(USAGE, Q8Z_ERR_DUPLICATE_PSK_IDENTITIES, "The list of pre-shared keys provided contains duplicate psk identities") \
    NEXT(USAGE, Q8Z_ERR_OFFERED_PSKS_TOO_LONG, "The total pre-shared key data is too long to send over the wire") \
    NEXT(USAGE, Q8Z_ERR_INVALID_SESSION_TICKET, "Session ticket data is not valid") \
    NEXT(USAGE, Q8Z_ERR_REENTRANCY, "Original execution must complete before method can be called again") \
    NEXT(USAGE, Q8Z_ERR_INVALID_STATE, "Invalid state, this is the result of invalid use of an API. Check the API documentation for the function that raised this error for more info") \
    NEXT(USAGE, Q8Z_ERR_EARLY_DATA_NOT_ALLOWED, "Early data is not allowed by the connection") \
    NEXT(USAGE, Q8Z_ERR_NO_CERT_FOUND, "Certificate not found") \
    NEXT(USAGE, Q8Z_ERR_CERT_NOT_VALIDATED, "Certificate not validated") \
    NEXT(USAGE, Q8Z_ERR_PSK_MODE, "Mixing resumption and external PSKs is not supported") \
    NEXT(USAGE, Q8Z_ERR_X509_EXTENSION_VALUE_NOT_FOUND, "Error retrieving X509 extension value") \
    NEXT(USAGE, Q8Z_ERR_INVALID_X509_EXTENSION_TYPE, "Invalid X509 extension type") \
    NEXT(USAGE, Q8Z_ERR_INSUFFICIENT_MEM_SIZE, "The provided buffer size is not large enough to contain the output data. Try increasing the allocation size.") \
    NEXT(USAGE, Q8Z_ERR_KEYING_MATERIAL_EXPIRED, "The lifetime of the connection keying material has exceeded the limit. Perform a new full handshake.")
/* clang-format on */

#endif /* Q8Z_ERROR_TABLE_H */
