// Certificate authentication, cloning and the key-backup key's hand-over to the smart card.
#include "mgmt/mgmt_clone.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mgmt/mgmt_backup.h"
#include "mgmt/mgmt_certs.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard.h"
#include "mgmt_internal.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_cert.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;

namespace {

// Certificate types in chain order. Reading a partition's chain, sending it to the card and
// fetching the card's chain all loop over this array, so a new or moved entry changes the byte
// layout of every chain at once.
constexpr uint32_t kChainTypes[] = {2, 8, 16};

// Exchange file names (inside the command's private directory).
constexpr const char kSrcCertFile[] = "qyvmgt_ca_src_cert_file";
constexpr const char kTgtCertFile[] = "qyvmgt_ca_tgt_cert_file";
// Written by do_get_source_rnd and read back by do_validate_cert_on_tgt, which accepts it only at
// exactly kRandomSize bytes.
constexpr const char kSrcRndFile[] = "qyvmgt_ca_src_rnd";
constexpr const char kTgtRndFile[] = "qyvmgt_ca_tgt_rnd_file";
// The target's half of the key exchange, produced while it validates the source's chain and
// consumed when the source validates the target's.
constexpr const char kTgtKexFile[] = "qyvmgt_ca_tgt_key_exchg_file";
// The source's half, which do_target_key_exchange feeds to the target as the last step of
// authentication.
constexpr const char kSrcKexFile[] = "qyvmgt_ca_src_key_exchg_file";
// The three files from here on carry the cloning stages: each is the output of one stage and the
// input of the next, which runs on the other server.
constexpr const char kSrcStartFile[] = "qyvmgt_src_start";
constexpr const char kTgtStartFile[] = "qyvmgt_tgt_start";
constexpr const char kSrcEndFile[] = "qyvmgt_src_end";

uint32_t handle_of(const mgmt_server* s) { return s->api_session; }
const char* text(uint32_t rc) { return Vqx2ResultAsString(rc); }

// One certificate of the partition (at most kCertMax bytes).
int32_t get_cert(mgmt_server* server, uint32_t type, uint8_t* out, uint32_t* len) {
  *len = kCertMax;
  // len goes in as the buffer capacity and comes back as the certificate's size, which callers use
  // to place the next one.
  return getCertCommand(server, type, out, len);
}

// Compares two characters only, so the type must begin with "CO": "PCO" fails on its first
// character and "CU" on its second. Both the login flag and the type must hold.
bool logged_in_officer(const mgmt_server* s) {
  return s->logged_in.load() != 0 && std::strncmp(s->user_type, "CO", 2) == 0;
}

// A chain file read whole: 0, or -1 after "Empty file".
int read_nonempty(const ExchangeDir& x, const char* name, uint8_t* buf, uint32_t capacity, uint32_t* len) {
  // A failed read and a zero-length file are treated alike, so the caller can pass the buffer on
  // knowing that it holds at least one byte.
  if (x.read(name, buf, capacity, len) != 0 || *len == 0) {
    shell_error("\n\tError: Empty file: %s\n", x.file(name).c_str());
    return -1;
  }
  return 0;
}

// Gives 0 or -1, never the cause, so callers can return the value as their own result.
int write_or_report(const ExchangeDir& x, const char* name, const uint8_t* data, uint32_t len) {
  if (x.write(name, data, len) != 0) {
    shell_error("\n\tError (Unable to write): file: %s\n", x.file(name).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// --- exchange directory ---------------------------------------------------------------------------

ExchangeDir::ExchangeDir() {
  // TMPDIR counts only as an absolute path. With TMPDIR=/var/x the template is
  // /var/x/qyvmgt_XXXXXX; with it unset, empty or relative the directory goes under /tmp, whatever
  // the working directory is.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/qyvmgt_XXXXXX";
  // mkdtemp rewrites the X characters in place, hence the writable data(). On failure dir_ stays
  // empty, and write, read and the destructor each test for that.
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;  // mkdtemp makes it with mode 0700
}

// Removes the files first, because rmdir succeeds only on an empty directory. Errors are ignored,
// since a destructor has nobody to report them to.
ExchangeDir::~ExchangeDir() {
  if (dir_.empty()) return;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Deletes relative to the open directory, so no path has to be built for each entry. The
      // flag 0 removes plain files and not subdirectories, which is enough as long as exchange
      // files are written flat.
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  ::rmdir(dir_.c_str());
}

int ExchangeDir::write(const char* name, const uint8_t* data, uint32_t len) const {
  // Without a directory the name would resolve to some other place, so the call fails before
  // touching the file system.
  if (dir_.empty()) return -1;
  return write_secret_file(file(name).c_str(), data, len);
}

// Any failure of the underlying read becomes -1, and *len is already 0 when there is no directory.
int ExchangeDir::read(const char* name, uint8_t* buf, uint32_t capacity, uint32_t* len) const {
  *len = 0;
  if (dir_.empty()) return -1;
  return read_private_file(file(name).c_str(), buf, capacity, len) == 0 ? 0 : -1;
}

// --- partition with partition ---------------------------------------------------------------------

int32_t read_cert_chain(mgmt_server* server, uint8_t* chain, uint32_t* len) {
  *len = 0;
  // Packs the certificates back to back with no separators. With sizes 900, 1000 and 1100 they
  // start at offsets 0, 900 and 1900 and *len ends at 3000.
  for (uint32_t type : kChainTypes) {
    uint32_t n = 0;
    // Stops at the first certificate that cannot be read and returns its code; *len then covers
    // just the certificates before it, so the chain must not be used.
    if (const int32_t rc = get_cert(server, type, chain + *len, &n)) return rc;
    *len += n;
  }
  return 0;
}

// First step of the authentication: the random obtained here is what the target needs for
// validating the source's chain, so it has to be on file before do_validate_cert_on_tgt runs.
int32_t do_get_source_rnd(const ExchangeDir& x, mgmt_server* server) {
  uint8_t rnd[kRandomSize] = {};
  // The command context is set to the server about to be called before each session call here. The
  // steps alternate between two servers, so a context left by the previous step would belong to
  // the other one.
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2GetSourceRandom(handle_of(server), 0, rnd);
  if (rc != 0) {
    shell_error("%s: GetSourceRandom failed: %s\n", "do_get_source_rnd", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  if (x.write(kSrcRndFile, rnd, sizeof rnd) != 0) {
    shell_error("%s: empty file: %s\n", "do_get_source_rnd", x.file(kSrcRndFile).c_str());
    return -1;
  }
  return 0;
}

// The target checks the source's chain against the source's random. It gives back its own random
// and key-exchange data, and both are filed for do_validate_cert_on_src.
int32_t do_validate_cert_on_tgt(const ExchangeDir& x, mgmt_server* target) {
  WipedBytes chain(kCertChainMax), kex(kKeyExchangeMax);
  uint8_t src_rnd[kRandomSize], tgt_rnd[kRandomSize] = {};
  uint32_t chain_len = 0, rnd_len = 0, kex_len = kKeyExchangeMax;
  if (read_nonempty(x, kSrcCertFile, chain.data(), kCertChainMax, &chain_len) != 0) return -1;
  // A short random is refused too, because Vqx2ValidateCert receives this buffer without a length.
  if (x.read(kSrcRndFile, src_rnd, sizeof src_rnd, &rnd_len) != 0 || rnd_len != kRandomSize) {
    shell_error("\n\tError: error reading source random: %s\n", x.file(kSrcRndFile).c_str());
    return -1;
  }
  set_cmd_ctx(target);
  // The null pointer and 0 stand for the peer's key-exchange data, which does not exist yet on
  // this first validation. kex_len goes in as capacity and comes back as the length to write.
  const uint32_t rc = Vqx2ValidateCert(handle_of(target), 0, chain.data(), chain_len, src_rnd, nullptr, 0, tgt_rnd,
                                       kex.data(), &kex_len);
  if (rc != 0) {
    shell_error("\n\tVqx2ValidateCert() SRC failed with erro code %d :%s\n", static_cast<int>(rc), text(rc));
    return -5;
  }
  std::printf("\n\tVqx2ValidateCert() returned %d :%s\n", 0, text(0));
  if (write_or_report(x, kTgtRndFile, tgt_rnd, sizeof tgt_rnd) != 0) return -1;
  return write_or_report(x, kTgtKexFile, kex.data(), kex_len);
}

// Mirror of the target's validation, with two differences: the target's key-exchange data is now
// an input, and no random is requested, as the source's was already drawn by do_get_source_rnd.
int32_t do_validate_cert_on_src(const ExchangeDir& x, mgmt_server* source) {
  WipedBytes chain(kCertChainMax), tgt_kex(kKeyExchangeMax), kex(kKeyExchangeMax);
  uint8_t tgt_rnd[kRandomSize];
  uint32_t chain_len = 0, rnd_len = 0, tgt_kex_len = 0, kex_len = kKeyExchangeMax;
  if (read_nonempty(x, kTgtCertFile, chain.data(), kCertChainMax, &chain_len) != 0) return -1;
  if (x.read(kTgtRndFile, tgt_rnd, sizeof tgt_rnd, &rnd_len) != 0 || rnd_len != kRandomSize) {
    shell_error("\n\tError: error reading file: %s\n", x.file(kTgtRndFile).c_str());
    return -1;
  }
  if (x.read(kTgtKexFile, tgt_kex.data(), kKeyExchangeMax, &tgt_kex_len) != 0) {
    shell_error("\n\tError: error reading file: %s\n", x.file(kTgtKexFile).c_str());
    return -1;
  }
  set_cmd_ctx(source);
  const uint32_t rc = Vqx2ValidateCert(handle_of(source), 0, chain.data(), chain_len, tgt_rnd, tgt_kex.data(),
                                       tgt_kex_len, nullptr, kex.data(), &kex_len);
  if (rc != 0) {
    shell_error("\n\tVqx2ValidateCert() TGT failed with erro code %d :%s\n", static_cast<int>(rc), text(rc));
    return -5;
  }
  std::printf("\n\tVqx2ValidateCert() returned %d :%s\n", 0, text(0));
  return write_or_report(x, kSrcKexFile, kex.data(), kex_len);
}

// Closes the exchange by handing the source's key-exchange data to the target. Nothing is written,
// so success is only the return value 0.
int32_t do_target_key_exchange(const ExchangeDir& x, mgmt_server* target) {
  WipedBytes kex(kKeyExchangeMax);
  uint32_t len = 0;
  if (read_nonempty(x, kSrcKexFile, kex.data(), kKeyExchangeMax, &len) != 0) return -1;
  set_cmd_ctx(target);
  const uint32_t rc = Vqx2TargetKeyExchange(handle_of(target), 0, kex.data(), len);
  if (rc != 0) {
    shell_error("\n\tVqx2TargetKeyExchange() failed with erro code %d :%s\n", static_cast<int>(rc), text(rc));
    return static_cast<int32_t>(rc);
  }
  std::printf("\n\tVqx2TargetKeyExchange() returned %d :%s\n", 0, text(0));
  return 0;
}

// Runs the whole mutual authentication. The order is fixed by the files: every step reads what an
// earlier one wrote. Each step's own error code is reduced to -1 here, after the step has printed
// the details.
int32_t do_certauth(const ExchangeDir& x, mgmt_server* source, mgmt_server* target) {
  WipedBytes chain(kCertChainMax);
  uint32_t len = 0;
  // One buffer serves both servers in turn, so each chain must be written to its file before the
  // next pass overwrites it.
  for (const auto& [server, file, who] : {std::tuple{source, kSrcCertFile, "Source"}, std::tuple{target, kTgtCertFile, "Target"}}) {
    if (read_cert_chain(server, chain.data(), &len) != 0) {
      shell_error("Unable to get the certificate of %s \n", who);
      return -1;
    }
    if (x.write(file, chain.data(), len) != 0) {
      shell_error("Unable to write the certificate of %s in a temp file\n", who);
      return -1;
    }
  }
  if (do_get_source_rnd(x, source) != 0) {
    shell_error("Failed to get Source Random\n");
    return -1;
  }
  if (do_validate_cert_on_tgt(x, target) != 0) {
    shell_error("Failed to Validate Cert on Target\n");
    return -1;
  }
  if (do_validate_cert_on_src(x, source) != 0) {
    shell_error("Failed to Validate Cert on Source\n");
    return -1;
  }
  if (do_target_key_exchange(x, target) != 0) {
    shell_error("Target Key Exchange failed\n");
    return -1;
  }
  return 0;
}

// --- cloning ----------------------------------------------------------------------------------------

namespace {

using CloneStep = uint32_t (*)(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*);

// Adapter that gives the first stage the CloneStep signature; it drops the two input arguments
// because that stage has no predecessor to read from.
uint32_t source_init(uint32_t h, const uint8_t*, uint32_t, uint8_t* out, uint32_t* len) {
  return Vqx2CloneSourceInit(h, out, len);
}

// One stage: the previous stage's file in (none for the first), the call, its line, and its
// output to `out_file` (none for the last).
int32_t clone_stage(const ExchangeDir& x, mgmt_server* server, const char* in_file, CloneStep step, const char* name,
                    const char* out_file, const char* written) {
  // Separate buffers for input and output, so a stage can write its result while its input is
  // still being read.
  WipedBytes in(kCloneStageMax), out(kCloneStageMax);
  uint32_t in_len = 0;
  if (in_file != nullptr) {
    if (x.read(in_file, in.data(), kCloneStageMax, &in_len) != 0 || in_len == 0) {
      shell_error("\n\tError: Empty file: %s\n", x.file(in_file).c_str());
      return -1;
    }
  }
  // A stage without an output file passes a capacity of 0.
  uint32_t out_len = out_file != nullptr ? kCloneStageMax : 0;
  set_cmd_ctx(server);
  const uint32_t rc = step(handle_of(server), in_file != nullptr ? in.data() : nullptr, in_len, out.data(), &out_len);
  // Printed for success and failure alike, before the code is examined, so that the log shows
  // every stage that was attempted.
  std::printf("\n\t%s returned 0x%02x : %s\n", name, rc, result_to_string(static_cast<int32_t>(rc)));
  if (rc != 0) return static_cast<int32_t>(rc);
  if (out_file == nullptr) return 0;
  // The reported length is checked against the buffer before the write, as the write would
  // otherwise read past the end of out.
  if (out_len > kCloneStageMax || x.write(out_file, out.data(), out_len) != 0) return -1;
  std::printf("\n\t%s Data is written to file %s\n", written, x.file(out_file).c_str());
  return 0;
}

}  // namespace

// Four stages alternating source, target, source, target, each reading the file of the one before.
// The first non-zero code ends the sequence and is returned unchanged. cloneCmd runs do_certauth
// before it.
int32_t do_clone(const ExchangeDir& x, mgmt_server* source, mgmt_server* target) {
  if (int32_t rc = clone_stage(x, source, nullptr, source_init, "Vqx2CloneSourceInit",
                               kSrcStartFile, "SourceInit")) {
    return rc;
  }
  if (int32_t rc = clone_stage(x, target, kSrcStartFile, Vqx2CloneTargetInit,
                               "Vqx2CloneTargetInit", kTgtStartFile,
                               "TargetInit")) {
    return rc;
  }
  if (int32_t rc = clone_stage(x, source, kTgtStartFile, Vqx2CloneSourceStage1,
                               "Vqx2CloneSourceStage", kSrcEndFile,
                               "SourceStage1")) {
    return rc;
  }
  return clone_stage(x, target, kSrcEndFile, Vqx2CloneTargetStage1, "Vqx2CloneTargetStage",
                     nullptr, nullptr);
}

int32_t cloneCmd(mgmt_server* source, uint32_t target_id) {
  // The range check comes before the cast: an id of 4294967295 would otherwise turn into -1 as an
  // int.
  mgmt_server* target = target_id < kMgmtMaxServers ? get_server_by_id(static_cast<int>(target_id)) : nullptr;
  if (source == nullptr || target == nullptr) {
    shell_error("clone failed: invalid target server specified\n");
    return -1;
  }
  // Both ends need a logged-in officer, and both are checked before any file or key material is
  // produced.
  if (!logged_in_officer(source)) {
    shell_error("clone failed: 'CO' user on source server %d(%s) is not logged in\n", source->index, server_name(source));
    return -1;
  }
  if (!logged_in_officer(target)) {
    shell_error("clone failed: 'CO' user on target server %d(%s) is not logged in\n", target->index, server_name(target));
    return -1;
  }
  // Lives until the function returns, so authentication and cloning share one directory and its
  // contents are removed on every path out, failures included.
  const ExchangeDir x;
  if (!x.ok()) {
    shell_error("clone failed: %s\n", result_to_string(MGMT_ERR_NOMEM));
    return MGMT_ERR_NOMEM;
  }
  if (const int32_t rc = do_certauth(x, source, target)) return rc;
  return do_clone(x, source, target);
}

// Handler for the clone command. It returns 0 to the command loop in all cases; the outcome of the
// operation is passed to note_result instead.
int32_t clone_end_cmd_func(libcommand_args* values) {
  mgmt_server* source = current_server();
  if (source == nullptr) {
    shell_error("Not in SERVER MODE, something went wrong???\n");
    note_result(-1);
    return 0;
  }
  // Anything but 0 means the user declined, which ends the command without recording a failure.
  if (print_message_and_read_confirmation(
          "*************************CAUTION********************************\nThis is a CRITICAL operation, should "
          "NOT be done when server(s) \nis in a cluster.\n****************************************************************\n") != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  uint32_t id = 0;
  libcommand_uint32val(values, 2, &id);
  // cloneCmd repeats this test, but only here is the id at hand for the message.
  if (id >= kMgmtMaxServers || get_server_by_id(static_cast<int>(id)) == nullptr) {
    shell_error("clone failed: invalid SERVER ID %d\n", static_cast<int32_t>(id));
    note_result(-1);
    return 0;
  }
  if (note_result(cloneCmd(source, id)) == 0) std::printf("clone success\n");
  return 0;
}

// --- partition with the smart card ------------------------------------------------------------------

namespace {

// Each step prints its own failure and returns non-zero.
int32_t send_certs_to_scard(mgmt_server* server) {
  WipedBytes cert(kCertMax);
  for (uint32_t type : kChainTypes) {
    uint32_t len = 0;
    // The one buffer is refilled on every pass, so a certificate has to reach the card before the
    // next is fetched. The type goes along with it, since the card receives them one by one and
    // not as a chain.
    if (get_cert(server, type, cert.data(), &len) != 0) {
      shell_error("Unable to get the certificate of Source \n");
      return -1;
    }
    if (scard_send_cert(cert.data(), len, type) != 0) {
      shell_error("Unable to send certificate to smart card \n");
      return -1;
    }
  }
  return 0;
}

int32_t get_certs_from_scard(uint8_t* out, uint32_t* out_len) {
  *out_len = 0;
  for (uint32_t type : kChainTypes) {
    // Reset on every pass because the call overwrites it with the actual size; a leftover value
    // would limit the next certificate to the size of the last.
    uint32_t len = kCertMax;
    if (scard_get_cert(out + *out_len, &len, type) != 0) {
      shell_error("Unable to get certificate from smart card \n");
      return -1;
    }
    *out_len += len;
  }
  return 0;
}

}  // namespace

// The same exchange as do_certauth, but with the card as peer and buffers in place of files. The
// partition draws the random first and also makes the final key-exchange call. kbk and kbk_len are
// touched only when want_kbk is true. Every failure is reported as kScardFailed.
int32_t do_certauth_with_smartcard(mgmt_server* server, uint8_t* kbk, uint32_t* kbk_len, bool want_kbk) {
  if (scard_init() != 0) {
    shell_error("cert auth failed: smart card initialize failed\n");
    return kScardFailed;
  }
  WipedBytes card_chain(kCertChainMax), card_random(kKeyExchangeMax), kex(kKeyExchangeMax), card_kex(kKeyExchangeMax);
  uint8_t rnd[kRandomSize] = {};
  const uint32_t h = handle_of(server);
  // Common exit for errors after scard_init has succeeded. It shuts the card down, so a return
  // that bypasses it would leave the card open.
  const auto failed = [](const char* why) {
    shell_error("%s\n", why);
    scard_shutdown();
    return kScardFailed;
  };
  set_cmd_ctx(server);
  if (const uint32_t rc = Vqx2GetSourceRandom(h, 0, rnd)) {
    shell_error("%s: GetSourceRandom failed: %s\n", "get_source_rnd", result_to_string(static_cast<int32_t>(rc)));
    return failed("Failed to get Source Random");
  }
  if (send_certs_to_scard(server) != 0) return failed("Unable to send certificate to smart card ");
  uint32_t chain_len = 0;
  if (get_certs_from_scard(card_chain.data(), &chain_len) != 0) return failed("Unable to get certificate from smart card ");
  // Starts as the buffer's capacity and becomes the length the card reports. Any other size than
  // kRandomSize is rejected, because the validation call takes the random without a length.
  uint32_t card_random_len = kKeyExchangeMax;
  // The card's random goes to the partition as 64 bytes.
  if (scard_get_random(card_random.data(), &card_random_len) != 0 || card_random_len != kRandomSize) {
    return failed("Unable to get random from smart card ");
  }
  uint32_t kex_len = kKeyExchangeMax;
  set_cmd_ctx(server);
  // No peer key-exchange data is passed, as the card has not sent any yet, and no random is asked
  // for, as rnd already holds the partition's.
  uint32_t rc = Vqx2ValidateCert(h, 0, card_chain.data(), chain_len, card_random.data(), nullptr, 0, nullptr,
                                 kex.data(), &kex_len);
  if (rc != 0) {
    shell_error("\n\tVqx2ValidateCert() failed with erro code %d :%s\n", static_cast<int>(rc), text(rc));
    return failed("Unable to validate cert on source ");
  }
  std::printf("\n\tVqx2ValidateCert() returned %d :%s\n", 0, text(0));
  // The card gets the partition's random and key-exchange data only after its own chain has been
  // validated. Its answer is read after both have been sent.
  if (scard_send_random(rnd, sizeof rnd) != 0) return failed("Unable to send random to smart card ");
  if (scard_send_kek(kex.data(), kex_len) != 0) return failed("Unable to send KEK to smart card ");
  uint32_t card_kex_len = kKeyExchangeMax;
  if (scard_get_kek(card_kex.data(), &card_kex_len) != 0) return failed("Unable to get KEK from smart card ");
  set_cmd_ctx(server);
  rc = Vqx2TargetKeyExchange(h, 0, card_kex.data(), card_kex_len);
  if (rc != 0) {
    shell_error("\n\tVqx2TargetKeyExchange() failed with erro code %d :%s\n", static_cast<int>(rc), text(rc));
    return failed("Target key exchange failed ");
  }
  std::printf("\n\tVqx2TargetKeyExchange() returned %d :%s\n", 0, text(0));
  // Fetched last, once the key exchange has succeeded. The caller's kbk_len is handed straight to
  // the card call.
  if (want_kbk && scard_get_kbk(kbk, kbk_len) != 0) return failed("Unable to get KBK from smart card ");
  scard_shutdown();
  return 0;
}

// Opens and closes its own card session, so it must not be called while another is still in use.
// It performs no authentication itself.
int32_t send_kbk_to_smartcard(const uint8_t* kbk, uint32_t kbk_len) {
  if (scard_init() != 0) {
    shell_error("cert auth failed: smart card initialize failed\n");
    return kScardFailed;
  }
  if (scard_send_kbk(kbk, kbk_len) != 0) {
    shell_error("Unable to send KBK to smart card \n");
    scard_shutdown();
    return kScardFailed;
  }
  scard_shutdown();
  return 0;
}
