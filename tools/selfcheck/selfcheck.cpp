// selfcheck: proves through the client daemon that a crypto user can open a session and log in,
// and that the HSM's basic cryptographic operations give correct results. Ten tests run in one
// logged-in session; one verdict line each; the first failure ends the chain. Exit status: 0 when
// every test passed, 1 for a command-line error, 255 otherwise.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "selfcheck.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_tools.h"

using namespace selfcheck;

namespace {

// Turns the command line into file-level settings, brings up one logged-in client session, runs a
// fixed table of tests over it and maps the outcome to the exit status. The parsed values stay in
// globals that do_init consumes, and the application handle it obtains stays in g_app until
// teardown. main stops the table at the first failing test but still goes through do_cleanup,
// which logs out, closes the session and shuts the client down in that order. After a failed
// do_init there is nothing left to release, so main returns without do_cleanup.
constexpr const char* kUsageTail =
    ": The format is ./selfcheck [-verbose] [-d <device id>] [-pname <partition_name>] -s <username> -p "
    "<password>\n";

int g_device = 0;
std::string g_partition = "PARTITION_1";
std::string g_user;
std::string g_password;
uint32_t g_app = 0;

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

[[noreturn]] void usage(const char* what) {
  std::fprintf(stderr, "\n%s%s\n", what, kUsageTail);
  std::exit(1);
}

// --help and --version, each the only argument: the answer on standard output, status 0.
void answer_option(int argc, char** argv) {
  // With more arguments the help and version words get no special treatment: "-h -s u -p p"
  // reaches parse_args and ends there as a wrong argument.
  if (argc != 2) return;
  const std::string a = argv[1];
  if (a == "--help" || a == "-h") {
    std::printf("Usage: ./selfcheck [-verbose] [-d <device id>] [-pname <partition_name>] -s <username> -p <password>\n"
                "Runs ten cryptographic tests through the client daemon as the crypto user given, one verdict\n"
                "line each; -verbose shows every step. The daemon is found through\n"
                "brennmoorvalex_daemon_socket_type, brennmoorvalex_daemon_id and brennmoorvalex_daemon_tcp_port,\n"
                "else the application file %s.\n"
                "Exit status: 0 when every test passed, 1 for a wrong command line, 255 otherwise.\n",
                vorlin_application_file());
    std::exit(0);
  }
  if (a == "--version") {
    std::printf("selfcheck: Brennmoor Client Version %s\n", VORLIN_CLIENT_RELEASE);
    std::exit(0);
  }
}

void parse_args(int argc, char** argv) {
  answer_option(argc, argv);
  // The shortest accepted line is "-s u -p p", which with the program name makes argc 5.
  if (argc <= 4) usage("Missing arguments");
  // The longest line without repeats has -verbose and four options with values: 1 + 4 * 2 + the
  // program name = 10.
  if (argc > 10) usage("Too many arguments");
  // A second -d, -s, -p or -pname fails its branch because of these flags and falls through to the
  // usage error. An option that ends the line without a value takes the same way.
  bool have_d = false, have_s = false, have_p = false, have_pname = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "-verbose") {
      verbose = 1;
    } else if (a == "-d" && !have_d && has_value) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // The increment above has already moved i to the value. An empty value or "x" leaves end at
      // its start, "2x" leaves end at the 'x', and a number too large for long is clamped by
      // strtol and fails the range test.
      if (end == argv[i] || *end != '\0' || v < 0 || v > 3) usage("Wrong arguments");
      g_device = static_cast<int>(v);
      have_d = true;
    } else if (a == "-s" && !have_s && has_value) {
      g_user = argv[++i];
      have_s = true;
    } else if (a == "-p" && !have_p && has_value) {
      g_password = argv[++i];
      have_p = true;
    } else if (a == "-pname" && !have_pname && has_value) {
      g_partition = argv[++i];
      have_pname = true;
    } else {
      usage("Wrong arguments");
    }
  }
  if (!have_s || !have_p) usage("Wrong arguments");
}

void report(uint32_t rc) {
  if (rc == 0)
    progress("Done\n");
  else
    progress("Failed with error %d:%s\n", static_cast<int>(rc), Vqx2ResultAsString(rc));
}

// A start-up step that failed, said on standard error also without -verbose (where the progress
// texts already said it on standard output).
void startup_failed(const char* step, uint32_t rc) {
  if (verbose) return;
  // Trailing line ends of the result text are cut so that the message below closes with exactly
  // one.
  std::string text = Vqx2ResultAsString(rc);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::fprintf(stderr, "%s: Failed with error %d:%s\n", step, static_cast<int>(rc), text.c_str());
}

// The session calls come before the shutdown because they need the client to be running. With
// neither flag set the shutdown alone is made. Results are reported but not returned, so they do
// not change the exit status.
void teardown(uint32_t session, bool have_session, bool logged_in) {
  if (logged_in || have_session) {
    progress("\nVqx2LogoutHSM2:");
    report(Vqx2LogoutHSM2(session));
    progress("\nVqx2CloseSession:");
    report(Vqx2CloseSession(session));
  }
  progress("\nVqx2Shutdown2:");
  report(Vqx2Shutdown2(g_app));
}

// session_out is written solely on full success. A failed initialisation returns at once, while
// each later failure reaches the teardown at the end.
int do_init(uint32_t& session_out) {
  progress("\nVqx2Initialize3:");
  uint32_t rc = Vqx2Initialize3(static_cast<uint32_t>(g_device), 0, g_partition.c_str(), &g_app);
  report(rc);
  if (rc) {
    startup_failed("Vqx2Initialize3", rc);
    return -1;
  }
  uint32_t session = 0;
  progress("\nVqx2OpenSession2:");
  rc = Vqx2OpenSession2(g_app, &session);
  report(rc);
  if (rc) startup_failed("Vqx2OpenSession2", rc);
  // Kept in its own variable because rc is overwritten by the calls that follow, and teardown must
  // still know whether a session was opened.
  const bool have_session = rc == 0;
  if (have_session) {
    PartitionInfo info{};
    rc = Vqx2GetPartitionInfoDirect(session, g_partition.c_str(), static_cast<uint32_t>(g_partition.size()), &info);
    if (rc) {
      std::fprintf(stderr, "\nVqx2GetPartitionInfo failed with error %s\n", Vqx2ResultAsString(rc));
      progress("Failed\n");
    } else {
      // Has to be set before the chain starts, since main decides from it whether HMAC runs.
      fipsState = info.FipsState;
      std::printf("\n Current FIPS mode is: %08x\n", static_cast<int>(fipsState));
      progress("\nVqx2LoginHSM2:");
      rc = Vqx2LoginHSM2(session, QD_CRYPTO_USER, g_user.c_str(), static_cast<uint32_t>(g_user.size()),
                         u8(g_password.c_str()), static_cast<uint32_t>(g_password.size()), nullptr);
      // The password is wiped as soon as the login call returns, whatever its result.
      // OPENSSL_cleanse is used because a plain memset of data that is not read again may be
      // optimised away.
      OPENSSL_cleanse(g_password.data(), g_password.size());
      report(rc);
      if (rc == 0) {
        session_out = session;
        return 0;
      }
      startup_failed("Vqx2LoginHSM2", rc);
    }
  }
  teardown(session, have_session, false);
  return -1;
}

void do_cleanup(uint32_t session) {
  teardown(session, true, true);
  // Comes last: OpenSSL cannot be used again in the process after this call.
  OPENSSL_cleanup();
}

struct Test {
  const char* name;
  int (*fn)(uint32_t);
};

}  // namespace

int main(int argc, char** argv) {
  parse_args(argc, argv);
  uint32_t session = 0;
  if (do_init(session) != 0) {
    // Start-up can fail before the login step, and then the wipe in do_init was not reached.
    // Wiping a second time does no harm.
    OPENSSL_cleanse(g_password.data(), g_password.size());
    return 255;
  }
  static const Test kChain[] = {{"PKCS", do_pkcs},
                                {"PKCS-CRT", do_pkcs_crt},
                                {"AES", do_aes_encrypt_decrypt},
                                {"AES Verify with openssl", do_aes_encrypt_decrypt_sw_verify},
                                {"AES-GCM", do_aes_gcm_encrypt_decrypt},
                                {"DES", do_des_encrypt_decrypt},
                                {"HASH", do_hash},
                                {"HMAC", do_hmac},
                                {"RAND", do_random},
                                {"ECDSA", do_ecdsa}};
  bool all_passed = true;
  for (const Test& t : kChain) {
    // A state of 0 or 1 runs the test and 2 skips it. A skip leaves all_passed untouched, so the
    // exit status can still be 0.
    if (t.fn == do_hmac && fipsState > 1) {
      // The partition's FIPS mode rules HMAC with a generic secret out: the test is not run, and
      // the verdict says so rather than claiming a pass.
      std::printf("HMAC: skipped (FIPS mode)\n");
      continue;
    }
    const int rc = t.fn(session);
    std::printf("%s: %s\n", t.name, rc == 0 ? "passed" : "failed");
    // Pushes the verdict out before the next test writes hex dumps to standard error; otherwise
    // the two would appear out of order when standard output is a pipe or a file.
    std::fflush(stdout);
    if (rc != 0) {
      all_passed = false;
      break;
    }
  }
  do_cleanup(session);
  return all_passed ? 0 : 255;
}
