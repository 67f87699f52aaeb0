// The certificate commands and the key-encryption key (KEK) exchange.
#include "mgmt/mgmt_certs.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_request.h"
#include "mgmt_internal.h"
#include "orvtools/openssl_util.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_keys.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;

namespace {

constexpr const char* kNotServerMode = "Not in SERVER MODE, something went wrong???\n";
constexpr const char* kKekCaution =
    "*************************CAUTION********************************\nThis is a CRITICAL operation, should NOT be "
    "done when server(s) \nis in a cluster.\n****************************************************************\n";
constexpr size_t kNameLimit = 256;
constexpr uint32_t kKekAnswer = 512;
constexpr uint32_t kKekLen = 32;

// The number the commands read from a type argument: optional white space and sign, then digits
// up to the first other character (0 without digits).
long leading_number(const char* text) { return text != nullptr ? std::strtol(text, nullptr, 10) : 0; }

// Removes the files named, ignoring ones that are absent.
void remove_files(std::initializer_list<const std::string*> paths) {
  for (const std::string* p : paths) {
    if (!p->empty()) ::unlink(p->c_str());
  }
}

}  // namespace

// The top two bits of the handle pick the directory, so four names are possible: handle 0x80000005
// >> 30 is 2, which gives "kzbe2" under the key file directory. Returns 0, or -1 with errno set. A
// name that already exists counts as success, so repeated calls for one handle work.
int make_key_dir(uint32_t handle, std::string* dir_out) {
  char dir[1024];
  const int n = std::snprintf(dir, sizeof dir, "%s/kzbe%d", vorlin_key_file_dir(), static_cast<int>(handle >> 30));
  // The name and its terminator must fit kNameLimit, so 255 characters is the longest accepted
  // although the buffer holds 1024. The KEK command passes the same limit to key_file_path.
  if (n < 0 || static_cast<size_t>(n) >= kNameLimit) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The name is handed out before mkdir runs, so the caller has it for a message even when
  // creating the directory fails. A name that is too long leaves *dir_out untouched.
  if (dir_out != nullptr) dir_out->assign(dir, static_cast<size_t>(n));
  if (::mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
  return 0;
}

// Writes all `len` bytes to a new file that only its owner can read and write. Returns 0, or -1
// with errno set; a null `data` is accepted only with length 0, which makes an empty file.
int write_secret_file(const char* path, const uint8_t* data, uint32_t len) {
  if (path == nullptr || (data == nullptr && len != 0)) {
    errno = EINVAL;
    return -1;
  }
  // A fresh file replaces the old one, so its mode is ours whatever the old file's was.
  ::unlink(path);
  // O_EXCL makes the open fail if something reappeared at the path after the unlink, so the secret
  // never lands in a file created by someone else with another mode.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  uint32_t done = 0;
  while (done < len) {
    // write may take fewer bytes than asked, so the loop continues from `done`. An interrupted
    // call is repeated without counting as progress, while a result of 0 is treated as a failure
    // because the loop would otherwise never end.
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink can overwrite errno, so the cause of the failed write is saved first. EIO
      // stands in when write returned 0 and left no error code.
      const int e = errno;
      ::close(fd);
      ::unlink(path);
      errno = e != 0 ? e : EIO;
      return -1;
    }
    done += static_cast<uint32_t>(n);
  }
  if (::close(fd) != 0) return -1;
  return 0;
}

// Accepts exactly one type bit from 1 to 64: "8" gives 8, while "3" (two bits), "128" and a
// missing word are refused. *type is written only on success.
bool parse_cert_type(const char* text, uint32_t* type) {
  const long v = leading_number(text);
  switch (v) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64:
      if (type != nullptr) *type = static_cast<uint32_t>(v);
      return true;
    default:
      return false;
  }
}

int32_t getCertReqCommand(mgmt_server* server, uint32_t subject, uint8_t* out, uint32_t* len) {
  set_cmd_ctx(server);
  const auto rc = static_cast<int32_t>(Vqx2GetCertReq(server->api_session, subject, out, len));
  if (rc != 0) shell_error("getCertReq failed: %s\n", result_to_string(rc));
  return rc;
}

int32_t getCertCommand(mgmt_server* server, uint32_t type, uint8_t* out, uint32_t* len) {
  set_cmd_ctx(server);
  const auto rc = static_cast<int32_t>(Vqx2GetCert(server->api_session, type, out, len));
  if (rc != 0) shell_error("getCert failed: %s\n", result_to_string(rc));
  return rc;
}

// Unlike the two getters above, this one accepts a null server and turns it into an error of -1
// before the session is used.
int32_t storeCertCommand(mgmt_server* server, uint32_t type, const uint8_t* data, uint32_t len) {
  if (server == nullptr) {
    shell_error("storeCert failed: Invalid Server");
    return -1;
  }
  set_cmd_ctx(server);
  const auto rc = static_cast<int32_t>(Vqx2StoreCert(server->api_session, type, data, len));
  if (rc != 0) shell_error("storeCert failed: %s\n", result_to_string(rc));
  return rc;
}

// Returns 0 even when the request fails, like the other command actions here. The failure reaches
// the read loop through shell_error, which marks the running command as failed.
int32_t getcertreq_end_cmd_func(libcommand_args* values) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("%s", kNotServerMode);
    return 0;
  }
  const char* file = libcommand_string(values, 1);
  uint8_t buf[kMgmtCertBuffer];
  // `len` goes in as the buffer's capacity and is afterwards used as the number of bytes to write
  // to the file.
  uint32_t len = sizeof buf;
  if (getCertReqCommand(s, VORLIN_CERT_TYPE_PARTITION, buf, &len) != 0) return 0;
  if (file == nullptr || write_file(file, buf, len) != 0) {
    shell_error("getCertReq failed: unable to write cert into '%s'\n", file != nullptr ? file : "");
  } else {
    std::printf("getCertReq success\n");
  }
  return 0;
}

int32_t getcert_end_cmd_func(libcommand_args* values) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("%s", kNotServerMode);
    return 0;
  }
  const char* file = libcommand_string(values, 1);
  // The file name comes from slot 1 and the type from slot 2; these numbers must match the slots
  // given to the getCert tree in build_unregistered_trees.
  uint32_t type = 0;
  if (!parse_cert_type(libcommand_string(values, 2), &type)) {
    shell_error("getCert failed: invalid certificate type\n");
    note_result(-1);
    return 0;
  }
  uint8_t buf[kMgmtCertBuffer];
  uint32_t len = sizeof buf;
  if (getCertCommand(s, type, buf, &len) != 0) return 0;
  if (file == nullptr || write_file(file, buf, len) != 0) {
    shell_error("getCert failed: unable to write cert into '%s'\n", file != nullptr ? file : "");
  } else {
    std::printf("getCert success\n");
  }
  return 0;
}

int32_t storecert_end_cmd_func(libcommand_args* values) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("%s", kNotServerMode);
    return 0;
  }
  const char* file = libcommand_string(values, 1);
  uint8_t buf[kMgmtCertBuffer];
  uint32_t len = 0;
  // An unreadable, empty or over-long file ends the command; read_file refuses the last two.
  if (file == nullptr || read_file(file, buf, sizeof buf, &len) != 0 || len == 0) return 0;
  const auto type = static_cast<uint32_t>(leading_number(libcommand_string(values, 2)));
  if (storeCertCommand(s, type, buf, len) != 0) return 0;
  std::printf("storeCert success\n");
  // The bits add up over several storeCert commands. The first of the two certificates sets one
  // bit and opens nothing; the second completes the pair and triggers the session, whichever of
  // them came first.
  s->cert_types |= type;
  if (s->unencrypted != 0 && (s->cert_types & VORLIN_CERT_TYPE_PARTITION_OWNER) != 0 &&
      (s->cert_types & VORLIN_CERT_TYPE_PARTITION) != 0) {
    if (openEncryptedSession(s) == 0) {
      std::printf("E2E enabled on server %d(%s)\n", s->index, server_name(s));
    } else {
      shell_error("enabled_e2e failed on server %d(%s)\n", s->index, server_name(s));
    }
  }
  return 0;
}

// Sends a random nonce, derives a master key from the partition's answer and stores its first 32
// bytes as kek.key. Returns 0, the library's code, -5 when random bytes or the derivation fail, or
// -1 for a path, key pair or file problem.
int32_t generatekekCommand(mgmt_server* server) {
  set_cmd_ctx(server);
  PartitionInfo info{};
  if (const int32_t rc = getPartitionInfo(server, server->partition_name, &info)) {
    shell_error("generateKEK failed: unable to get partition info\n");
    return rc;
  }
  const bool rsa = info.KekMethod != 0;
  const char* method = rsa ? "RSA" : "ECC";
  uint8_t host_nonce[32];
  if (RAND_bytes(host_nonce, sizeof host_nonce) != 1) {
    shell_error("generateKEK failed: unable to generate rand bytes\n");
    return -5;
  }
  std::printf("\nGenerating KEK using %s\n", method);
  const uint32_t handle = server->api_session;
  std::string hsm_pub, priv, pub;
  if (!key_file_path(handle, "kek_hsm_pub_key.pem", false, kNameLimit, hsm_pub)) {
    shell_error("generateKEK failed: Invalid hsm_pub_key_file length\n");
    return -1;
  }
  if (!key_file_path(handle, "kek_pri_key.pem", false, kNameLimit, priv)) {
    shell_error("generateKEK failed: Invalid priv_key_file length\n");
    return -1;
  }
  if (!key_file_path(handle, "kek_pub_key.pem", false, kNameLimit, pub)) {
    shell_error("generateKEK failed: Invalid pub_key_file length\n");
    return -1;
  }
  int32_t result = 0;
  // The key pair's files never outlive the command, whatever step fails.
  const mode_t old_mask = ::umask(077);
  // The directory is made while the mask is still 077, and the old mask is restored right after
  // key generation, because the mask applies to the whole process. A directory failure is turned
  // into a key generation error so that one branch reports and cleans up.
  const bool dir_ok = make_key_dir(handle, nullptr) == 0;
  const uint32_t made = !dir_ok ? kOpensslUtilError
                        : rsa   ? generate_kek_rsa_key_pair(2048, priv.c_str(), pub.c_str())
                                : generate_kek_ecc_key_pair("secp521r1", priv.c_str(), pub.c_str());
  ::umask(old_mask);
  if (made != 0) {
    shell_error("generateKEK failed: unable to generate %s key pair\n", method);
    remove_files({&pub, &priv, &hsm_pub});
    return -1;
  }
  WipedBytes answer(kKekAnswer, 0);
  // Starts as the capacity of `answer`; the call gets its address, and the value it leaves is the
  // answer length used for the derivation.
  uint32_t answer_len = kKekAnswer;
  const auto rc = static_cast<int32_t>(
      Vqx2GenKeyEncKeyNew(handle, rsa ? 1 : 0, host_nonce, &answer_len, answer.data()));
  if (rc != 0) {
    shell_error("generateKEK failed : %s\n", result_to_string(rc));
    result = rc;
  } else {
    WipedBytes mk(kMasterKeyLen, 0);
    // The partition derives its copy with an empty label and serial number.
    if (compute_master_key(0, handle, rsa ? 1 : 0, host_nonce, answer.data(), answer_len, "", "", mk.data()) != 0) {
      shell_error("generateKEK failed: unable to compute master key\n");
      result = -5;
    } else {
      std::string kek;
      if (!key_file_path(handle, "kek.key", false, kNameLimit, kek)) {
        shell_error("generateKEK failed: Invalid kek file length\n");
        // Only the first kKekLen bytes of the derived key become the KEK. The rest stays in `mk`,
        // a WipedBytes buffer that is gone when this block ends.
        result = -1;
      } else if (write_secret_file(kek.c_str(), mk.data(), kKekLen) != 0) {
        shell_error("generateKEK failed: unable to write the KEK to file '%s': %s\n", kek.c_str(),
                    Vqx2ResultAsString(ERR_WRITE_OUTPUT_FILE));
        result = -1;
      } else {
        std::printf("KEK is written to the file '%s'\n", kek.c_str());
      }
    }
  }
  OPENSSL_cleanse(host_nonce, sizeof host_nonce);
  remove_files({&pub, &priv, &hsm_pub});
  return result;
}

int32_t generatekek_cmd_end_func(libcommand_args* /*values*/) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("Invalid mode. Connect to a single server\n");
    return 0;
  }
  if (print_message_and_read_confirmation(kKekCaution) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  // Only an answer of 0 from the prompt gets here; "n" and the end of input both cancel, so a
  // script that runs out of lines does not generate a KEK.
  if (generatekekCommand(s) == 0) std::printf("generateKEK success\n");
  return 0;
}
