// Processes of the q8z interop tests (openssl s_server and s_client, python3 peers): started with
// standard output and error into a file, standard input from a file or /dev/null, and stopped by
// the destructor. Loops are bounded in time and end early when the peer they wait for has exited.
// Below them, what a peer can do, asked of the peer itself before a case relies on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace q8z_test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string> &args, const std::string &out_file, const std::string &in_file = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string output() const;
    // True once the process has ended (it is reaped then; wait() returns its status).
    bool exited() const;
    // Waits until the output contains text; false when the process ends without it or after the
    // limit.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Exit status, or -1 when it had to be killed after the limit.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  private:
    pid_t pid_ = -1;
    // Reaping is how a const observer learns that the process ended.
    mutable bool reaped_ = false;
    mutable int status_ = -1;
    std::string out_file_;
};

std::string read_text_file(const std::string &path);
void write_text_file(const std::string &path, const std::string &text);
// A listening TCP socket on 127.0.0.1 with a port the kernel chose.
int listen_loopback(int *port);
int connect_loopback(int port);
// The next connection to listener from peer: -1 when peer ends first or after the limit.
int accept_from(int listener, const ChildProcess &peer, std::chrono::milliseconds limit = std::chrono::seconds(60));
// The port of an "ACCEPT 127.0.0.1:PORT" line (openssl s_server) or a "PORT n" line; 0 if none.
int port_from_output(const std::string &output);

// ---- What a peer can do ----
//
// A case asks its peer whether it can negotiate what the case names before it starts it, and
// skips with the answer when the peer cannot (a host's libssl may have no finite-field DHE, no
// 3DES, no TLS 1.0; a host's GnuTLS policy may disable DHE):
//     Q8Z_SKIP_UNLESS(openssl_can(choice));
// Each question is put to the peer itself, under the test's environment (the OPENSSL_CONF and
// GNUTLS_SYSTEM_PRIORITY_FILE the test program set), once per process.

// What a case has an OpenSSL-based peer negotiate. version: 31 TLS 1.0 ... 34 TLS 1.3; ciphers:
// OpenSSL's names, a cipher list (TLS 1.0 to 1.2; TLS 1.0 and 1.1 run at @SECLEVEL=0) or a TLS 1.3
// suite list; groups: a -groups list (for Python's ssl one curve, set_ecdh_curve), empty for
// none; sigalgs: a -sigalgs list (TLS 1.2 and 1.3), empty for none.
struct TlsChoice {
    uint8_t version = 33;
    std::string ciphers;
    std::string groups;
    std::string sigalgs;
};

// The signature schemes the openssl peers name: those of the test PKI's leaves (RSA, RSA-PSS,
// ECDSA P-256 and P-384), for their own signatures and for those they accept.
inline constexpr const char *kPeerSigalgs =
    "ECDSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha256:rsa_pss_pss_sha256:RSA+SHA256";

struct PeerAnswer {
    bool can = false;
    std::string lack;  // when not: "<peer> lacks <feature>: <what it said>"
};

// The openssl command (s_server, s_client): `openssl ciphers -s` at the version lists every
// suite named, and s_server takes the groups and signature schemes.
const PeerAnswer &openssl_can(const TlsChoice &choice);
// The libssl of this process (an SSL_CTX at the version offers every suite named and takes the
// groups and signature schemes).
const PeerAnswer &libssl_can(const TlsChoice &choice);
// Python's ssl: a context at the version takes the cipher list (set_ciphers; TLS 1.3 suites,
// which Python cannot set, must be among its own) and the curve (set_ecdh_curve).
const PeerAnswer &python_ssl_can(const TlsChoice &choice);
// GnuTLS: `gnutls-cli --list --priority priority` lists the suite (IANA value).
const PeerAnswer &gnutls_can(const std::string &priority, uint16_t suite);

// An openssl command line (/usr/bin/openssl tool ...): the options that make s_server or s_client
// negotiate the choice (the version, -cipher or -ciphersuites, -groups, -sigalgs), then the rest.
std::vector<std::string> openssl_command(const std::string &tool, const TlsChoice &choice,
                                         const std::vector<std::string> &rest);

// Skips the running case with the peer's answer unless it can.
#define Q8Z_SKIP_UNLESS(answer)                                   \
    do {                                                          \
        const ::q8z_test::PeerAnswer &q8z_answer_ = (answer);     \
        if (!q8z_answer_.can) GTEST_SKIP() << q8z_answer_.lack;   \
    } while (0)

}  // namespace q8z_test
