/* The shell's build of the client API (library client_api_shell).
 *
 * This build sends nothing itself: every request a library function builds goes to the function
 * stored in qyv_mgmt_request_handler_func_pointer, which the management shell installs at
 * start-up before any library call. The handler is called as handler(driver handle of device 0,
 * request mode, descriptor): mode 0 is a blocking request, 1 a non-blocking one. A result of 0
 * means the descriptor's status field holds the request's result; any other result is the
 * request's result. The output buffers hold the reply data when the handler returns.
 *
 * In this build get_peer_version answers the library version 2.3 without asking a peer. */
#ifndef VORLIN_SHELL_SEND_H
#define VORLIN_SHELL_SEND_H

#include <stdint.h>

#include "vorlin/vorlin_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*qyv_mgmt_request_handler_t)(int32_t device, uint32_t mode, api_request_desc* desc);

/* Null until the shell installs its handler; requests made before that are refused with
 * BRENNMOORVALEX_INVALID_OPERATION. */
extern qyv_mgmt_request_handler_t qyv_mgmt_request_handler_func_pointer;

/* The library version of this build: major 2, minor 3. */
#define VORLIN_SHELL_LIB_MAJOR 2
#define VORLIN_SHELL_LIB_MINOR 3

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_SHELL_SEND_H */
