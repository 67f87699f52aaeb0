// Protocol lists in their wire form (u8 length and name, repeated): reading one entry, searching
// and building a list. Private to q8z; the setters are in q8z/application_protocols.h.
#pragma once

#include <cstdint>

#include "q8z/application_protocols.h"
#include "q8z/blob.h"
#include "q8z/stuffer.h"

extern "C" {

// One entry; the name is a view into the stuffer's memory.
int q8z_protocol_preferences_read(struct q8z_stuffer *protocol_preferences, struct q8z_blob *protocol);
// *contains = 1 when an entry equals the name exactly; a malformed entry fails the call.
int q8z_protocol_preferences_contain(struct q8z_blob *protocol_preferences, struct q8z_blob *protocol,
                                     uint8_t *contains);
int q8z_protocol_preferences_append(struct q8z_blob *application_protocols, const uint8_t *protocol,
                                    uint8_t protocol_len);
int q8z_protocol_preferences_set(struct q8z_blob *application_protocols, const char *const *protocols,
                                 int protocol_count);

}  // extern "C"
