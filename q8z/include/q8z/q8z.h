/* q8z base layer: every public header of errors, memory, stuffers, containers and crypto. */
#ifndef Q8Z_Q8Z_H
#define Q8Z_Q8Z_H

#include "q8z/blob.h"
#include "q8z/containers.h"
#include "q8z/error.h"
#include "q8z/hash.h"
#include "q8z/hkdf.h"
#include "q8z/hmac.h"
#include "q8z/mem.h"
#include "q8z/stuffer.h"

#endif /* Q8Z_Q8Z_H */
