// Prints every request of library_requests.h, one a line: "REQUEST", a tab, the build's name, a
// tab, then the packed header and body in hex (the library's own messages may share the output). The daemon's differential test starts it to get requests as the
// client library builds them (that test links another build of the library).
#include <cstdio>

#include "library_requests.h"

int main() {
  for (const library_requests::Recorded& r : library_requests::record_all()) {
    std::printf("\nREQUEST\t%s\t", r.what.c_str());
    for (uint8_t b : r.header) std::printf("%02x", b);
    for (uint8_t b : r.body) std::printf("%02x", b);
    std::printf("\n");
  }
  return 0;
}
