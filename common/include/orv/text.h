// Text helpers shared by the daemon and the shell.
#pragma once

#include <cstddef>

// 1 when the texts agree over n positions, else 0 (also 0 when either is missing). All n positions
// are always examined, so the time taken depends on n alone: each text's position advances only
// while its current character is not the terminating zero, so a shorter text keeps presenting it.
inline int t7fips_const_time_strncmp(const char* s1, const char* s2, size_t n) {
  if (s1 == nullptr || s2 == nullptr) return 0;
  unsigned char acc = 0;
  for (size_t i = 0; i < n; ++i) {
    acc |= static_cast<unsigned char>(*s1 ^ *s2);
    if (*s1 != '\0') ++s1;
    if (*s2 != '\0') ++s2;
  }
  return acc == 0 ? 1 : 0;
}
