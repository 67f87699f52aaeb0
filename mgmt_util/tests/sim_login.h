// A login of the shell's session on one server without the shell's own password commands: the
// password block the node expects (AES-256-CBC under the partition's password key of the
// password, the session handle and the login nonce, PKCS#7 padding by hand, the IV in front)
// sent with the client API's login. Tests and benchmarks use it.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_login.h"

namespace shelltest {

inline std::vector<uint8_t> encrypt_password(const uint8_t* pek, const std::string& pw, uint32_t handle,
                                             uint32_t nonce) {
  std::vector<uint8_t> plain(pw.begin(), pw.end());
  plain.resize(pw.size() + 8);
  orv::put_be32(plain.data() + pw.size(), handle & 0x3FFFFFFFu);
  orv::put_be32(plain.data() + pw.size() + 4, nonce);
  const size_t pad = 16 - plain.size() % 16;
  plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
  std::vector<uint8_t> out(16 + plain.size());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n1 = 0, n2 = 0;
  const bool ok = RAND_bytes(out.data(), 16) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, pek, out.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data() + 16, &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + n1, &n2) == 1;
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok ? out : std::vector<uint8_t>{};
}

// Logs the server's session in as the user: the library's result.
inline uint32_t login_server(mgmt_server& s, uint32_t type, const std::string& name, const std::string& pw) {
  const std::vector<uint8_t> block = encrypt_password(s.pek, pw, s.api_session, wire_u32(s.login_nonce));
  set_cmd_ctx(&s);
  return Vqx2LoginHSM(s.api_session, type, name.c_str(), static_cast<uint32_t>(name.size()), block.data(),
                      static_cast<uint32_t>(block.size()));
}

}  // namespace shelltest
