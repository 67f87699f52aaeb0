// Server CPU per full handshake: a q8z server and an OpenSSL server, each on a thread of this
// process listening on 127.0.0.1, take the connections of a client in another process (this
// program again, in its client mode: new full handshakes one after the other, as `openssl s_time
// -new` makes them) for a fixed time. Counted: the handshakes the server completed and the CPU
// time of the server's thread; reported as microseconds of server CPU per handshake. TLS 1.2
// ECDHE-RSA-AES128-GCM-SHA256 and TLS 1.3 TLS_AES_128_GCM_SHA256 with the RSA-2048 leaf
// (rsa_pss_rsae_sha256), TLS 1.3 with the ECDSA P-256 leaf (ecdsa_secp256r1_sha256); X25519
// every time. The client offers exactly that and the OpenSSL server too, set in code (s_time has
// no option for the groups or the signature algorithms, which it would take from the OpenSSL
// configuration); each server's first handshake is checked. The client closes each connection
// without close_notify; each server then ends the connection too.
//   --s_time_seconds=N   length of each client run (default 3)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_q8z_util.h"
#include "q8z/config.h"
#include "q8z/connection.h"
#include "q8z/error.h"
#include "q8z/init.h"

namespace {

using q8z_bench::check_openssl_end;
using q8z_bench::check_q8z;
using q8z_bench::fail;
using q8z_bench::Negotiation;
using q8z_bench::openssl_offer;
using q8z_bench::pki;
using q8z_bench::read_file;

int s_time_seconds = 3;

struct Case {
    const char *name;
    const char *leaf;
    Negotiation negotiation;
};

const Case kCases[] = {
    {"tls12_rsa2048", "leaf_rsa", {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "x25519", "rsa_pss_rsae_sha256"}},
    {"tls13_rsa2048", "leaf_rsa", {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "x25519", "rsa_pss_rsae_sha256"}},
    {"tls13_ecdsa_p256", "leaf_ec256", {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "x25519", "ecdsa_secp256r1_sha256"}},
};

// The client mode (--handshake_client=CASE,PORT,SECONDS): full handshakes with the case's offer,
// one connection after the other, each closed after its handshake without close_notify, until
// the time is up. Exits 0 when every handshake completed.
int run_client(const Case &c, int port, int seconds) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return 1;
    openssl_offer(ctx, c.negotiation);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    long done = 0, failed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && failed == 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SSL *ssl = SSL_new(ctx);
        const bool ok = fd >= 0 && ssl != nullptr &&
                        connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0 &&
                        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
        ++(ok ? done : failed);
        SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    SSL_CTX_free(ctx);
    if (done == 0 || failed != 0) {
        std::fprintf(stderr, "the handshake client: %ld handshakes, then one failed: ", done);
        ERR_print_errors_fp(stderr);
        return 1;
    }
    return 0;
}

// A listening socket on 127.0.0.1 with a port the kernel chose.
int listen_loopback(int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        fail("listen");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// The next connection, or -1 once stop is set (checked every 100 ms).
int accept_until(int listener, const std::atomic<bool> &stop) {
    while (!stop.load()) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                timeval tv{10, 0};  // a client that stalls cannot hold the server
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                return fd;
            }
        }
    }
    return -1;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct ServerResult {
    long handshakes = 0;
    double cpu_seconds = 0;
};

// Runs this program's client mode against the port for s_time_seconds while
// serve(listener, stop, result) runs on a thread of its own.
template <typename Serve>
ServerResult run_against_client(const Case &c, Serve serve) {
    int port = 0;
    const int listener = listen_loopback(&port);
    std::atomic<bool> stop{false};
    ServerResult result;
    std::thread server([&] { serve(listener, stop, result); });
    std::vector<std::string> args = {"/proc/self/exe", std::string("--handshake_client=") + c.name + "," +
                                                           std::to_string(port) + "," + std::to_string(s_time_seconds)};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) fail("fork");
    int status = 0;
    // The client stops by itself after its time; the bound is a hang guard.
    for (int i = 0; i < (s_time_seconds + 60) * 10; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        usleep(100000);
        if (i + 1 == (s_time_seconds + 60) * 10) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    stop = true;
    server.join();
    close(listener);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the handshake client");
    return result;
}

q8z_config *q8z_server_config(const Case &c) {
    setenv("Q8Z_DONT_MLOCK", "1", 0);
    static const bool started = q8z_init() == 0;
    if (!started) fail("q8z_init");
    q8z_config *config = q8z_config_new();
    const std::string chain = read_file(pki(std::string(c.leaf) + ".pem")) + read_file(pki("int.pem"));
    const std::string key = read_file(pki(std::string(c.leaf) + ".key"));
    if (config == nullptr || q8z_config_set_cipher_preferences(config, "default_tls13") != 0 ||
        q8z_config_add_cert_chain_and_key(config, chain.c_str(), key.c_str()) != 0) {
        fail("q8z configuration");
    }
    return config;
}

void q8z_serve(const Case &c, q8z_config *config, int listener, const std::atomic<bool> &stop, ServerResult &result) {
    const double start = thread_cpu_seconds();
    for (int fd; (fd = accept_until(listener, stop)) >= 0;) {
        q8z_connection *conn = q8z_connection_new(Q8Z_SERVER);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        if (conn != nullptr && q8z_connection_set_config(conn, config) == 0 &&
            q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING) == 0 && q8z_connection_set_fd(conn, fd) == 0 &&
            q8z_negotiate(conn, &blocked) == 0) {
            if (result.handshakes++ == 0) check_q8z(conn, c.negotiation);
            uint8_t buf[512];
            while (q8z_recv(conn, buf, sizeof(buf), &blocked) > 0) {
            }
        }
        q8z_connection_free(conn);
        close(fd);
    }
    result.cpu_seconds = thread_cpu_seconds() - start;
}

SSL_CTX *openssl_server_context(const Case &c) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    openssl_offer(ctx, c.negotiation);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    q8z_bench::use_openssl_chain(ctx, c.leaf);
    return ctx;
}

void openssl_serve(const Case &c, SSL_CTX *ctx, int listener, const std::atomic<bool> &stop, ServerResult &result) {
    const double start = thread_cpu_seconds();
    for (int fd; (fd = accept_until(listener, stop)) >= 0;) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (result.handshakes++ == 0) check_openssl_end(ssl, true, c.negotiation);
            uint8_t buf[512];
            while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
            }
        }
        SSL_free(ssl);
        close(fd);
    }
    result.cpu_seconds = thread_cpu_seconds() - start;
}

void report(benchmark::State &state, const ServerResult &r) {
    if (r.handshakes == 0) fail("no handshake");
    state.counters["handshakes"] = static_cast<double>(r.handshakes);
    state.counters["server_cpu_us_per_handshake"] = r.cpu_seconds * 1e6 / static_cast<double>(r.handshakes);
}

void q8z_server(benchmark::State &state, const Case *c) {
    q8z_config *config = q8z_server_config(*c);
    ServerResult r;
    for (auto _ : state) {
        r = run_against_client(*c, [c, config](int listener, const std::atomic<bool> &stop, ServerResult &out) {
            q8z_serve(*c, config, listener, stop, out);
        });
    }
    report(state, r);
    q8z_config_free(config);
}

void openssl_server(benchmark::State &state, const Case *c) {
    SSL_CTX *ctx = openssl_server_context(*c);
    ServerResult r;
    for (auto _ : state) {
        r = run_against_client(*c, [c, ctx](int listener, const std::atomic<bool> &stop, ServerResult &out) {
            openssl_serve(*c, ctx, listener, stop, out);
        });
    }
    report(state, r);
    SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--handshake_client=", 0) == 0) {
            // CASE,PORT,SECONDS
            const std::string spec = arg.substr(19);
            const size_t a = spec.find(','), b = spec.rfind(',');
            if (a == std::string::npos || b == a) return 2;
            for (const Case &c : kCases) {
                if (spec.compare(0, a, c.name) == 0 && std::strlen(c.name) == a) {
                    return run_client(c, std::atoi(spec.c_str() + a + 1), std::atoi(spec.c_str() + b + 1));
                }
            }
            return 2;
        }
        if (arg.rfind("--s_time_seconds=", 0) == 0) {
            s_time_seconds = std::max(1, std::atoi(arg.c_str() + 17));
        } else {
            rest.push_back(argv[i]);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    for (const Case &c : kCases) {
        benchmark::RegisterBenchmark((std::string("q8z_server/") + c.name).c_str(), q8z_server, &c)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("openssl_server/") + c.name).c_str(), openssl_server, &c)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
