// Pieces of the client API shared by its sources and send paths; not part of the public interface.
#pragma once

#include <cstdint>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_session.h"

namespace vorlin::detail {

// The calling thread's token flags (bIsToken_op starts at 1, bIsTokenAndSession_op at 0).
uint8_t& token_op();
uint8_t& token_and_session_op();

bool is_key_creating_opcode(uint16_t opcode);

// Packs a request descriptor into a freshly allocated, zero-filled 56-byte header and request
// body and stores both in *out. On failure nothing is allocated and *out is unchanged.
// Key-creating opcodes consume the calling thread's token flags; the op_flags byte they describe
// is returned in *op_flags (the header's byte is written only when write_op_flags is set).
uint32_t pack_request(const api_request_desc* desc, uint32_t operation, uint32_t req_type,
                      packet_info* out, bool write_op_flags, uint8_t* op_flags);

// Wipes and frees one heap block of the given length.
void cleanse_free(void* p, size_t len);

// Builds whose library version is answered without asking a peer (the shell's build) install a
// function that fills the record; get_peer_version then neither initialises nor sends.
using LocalPeerVersionFn = uint32_t (*)(peer_version_record* record);
void set_local_peer_version(LocalPeerVersionFn fn);

// Builds that check the daemon's version at application initialisation (the tool build) install
// these: `before` runs ahead of a directly sent initialisation request (a nonzero result is
// returned unsent), `failed` after such a request failed with the given code.
using AppInitBeforeFn = uint32_t (*)(uint32_t device);
using AppInitFailedFn = void (*)(uint32_t rc);
void set_app_init_hooks(AppInitBeforeFn before, AppInitFailedFn failed);

}  // namespace vorlin::detail
