// User creation, password change and login on one server with the password in clear, encrypted
// here, and the second factor from the smart card: the card signs the encrypted password (the
// password bytes sent, for a login), and for creation and password change the shell checks that
// signature with the user's public key before anything is sent. A partition in FIPS state 3 always
// demands the card; "1fa" is then ignored with a warning.
#pragma once

#include <cstdint>

#include "mgmt/mgmt_server.h"

// Second-factor words: "1fa" (password only) and "2fa" (smart card).
// createUserCommand: user types "CO", "CU", "preCO"/"PRECO" and "AU"; key_file is the user's
// public key (PEM) when the card is used. 0, a shell code (-1, -3, -5) or the HSM's status.
int32_t createUserCommand(mgmt_server* server, const char* type, const char* name, const char* pswd,
                          const char* factor, const char* key_file);
// change_passwd: user types "CO", "CU", "PO", "preCO"/"PRECO".
int32_t change_passwd(mgmt_server* server, const char* type, const char* name, uint32_t name_len, const char* pswd,
                      uint32_t pswd_len, const char* factor, const char* key_file);
// loginHSMCommand: user types "CU", "CO", "PO", "preCO"/"PRECO"; without `encrypt` the password's
// bytes are sent as typed. Success sets the server's login fields.
int32_t loginHSMCommand(mgmt_server* server, const char* type, const char* name, const char* pswd, bool encrypt,
                        const char* factor);
