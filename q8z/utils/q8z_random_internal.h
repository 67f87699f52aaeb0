// The libcrypto side of the random module: the RAND engine through which every libcrypto random
// request of the process reaches the calling thread's private generator. All ENGINE and
// RAND_METHOD calls of q8z live in q8z_random_engine.cpp.
#pragma once

// Registers the engine and makes it libcrypto's default random method; Q8Z_ERR_OPEN_RANDOM on
// failure.
int q8z_rand_engine_install();
// Undoes q8z_rand_engine_install, so that libcrypto falls back to its own generator.
void q8z_rand_engine_release();
