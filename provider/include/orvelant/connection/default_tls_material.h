// The built-in TLS material of the server connections: the client certificate and private key
// used when a cluster configures none, and the two CA certificates trusted when it names no CA
// directory, with the subject-hash file names under which a CA-directory lookup finds them.
// The texts are embedded at build time from files the build names (see provider/CMakeLists.txt);
// none of them lives in the source tree.
#pragma once

#include <array>
#include <string_view>

namespace orvelant::connection {

struct DefaultTlsMaterial {
  std::string_view client_certificate;
  std::string_view client_private_key;
  std::array<std::string_view, 2> ca_certificates;
  std::array<std::string_view, 2> ca_file_names;
};

const DefaultTlsMaterial& default_tls_material();

}  // namespace orvelant::connection
