// Server CPU per full handshake: a q8z server and an OpenSSL server, each on a thread of this
// process listening on 127.0.0.1, take the connections of an `openssl s_time -new` client in
// another process for a fixed time. Counted: the handshakes the server completed and the CPU time
// of the server's thread; reported as microseconds of server CPU per handshake. TLS 1.2
// ECDHE-RSA-AES128-GCM-SHA256 and TLS 1.3 TLS_AES_128_GCM_SHA256 with the RSA-2048 leaf, TLS 1.3
// with the ECDSA P-256 leaf; X25519 either way (the client's first group). The s_time client
// closes each connection without close_notify; each server then ends the connection too.
//   --s_time_seconds=N   length of each s_time run (default 3)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

using q8z_bench::fail;
using q8z_bench::pki;
using q8z_bench::read_file;

int s_time_seconds = 3;

struct Case {
    const char *name;
    bool tls13;
    const char *leaf;
};

const Case kCases[] = {
    {"tls12_rsa2048", false, "leaf_rsa"},
    {"tls13_rsa2048", true, "leaf_rsa"},
    {"tls13_ecdsa_p256", true, "leaf_ec256"},
};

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

// Runs `openssl s_time` against the port for s_time_seconds while serve(listener, stop, result)
// runs on a thread of its own.
template <typename Serve>
ServerResult run_against_s_time(const Case &c, Serve serve) {
    int port = 0;
    const int listener = listen_loopback(&port);
    std::atomic<bool> stop{false};
    ServerResult result;
    std::thread server([&] { serve(listener, stop, result); });
    std::vector<std::string> args = {"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new",
                                     "-time", std::to_string(s_time_seconds)};
    if (c.tls13) {
        args.insert(args.end(), {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"});
    } else {
        args.insert(args.end(), {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp("openssl", argv.data());
        _exit(127);
    }
    if (pid < 0) fail("fork");
    int status = 0;
    // s_time stops by itself after its time; the bound is a hang guard.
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("s_time");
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

void q8z_serve(q8z_config *config, int listener, const std::atomic<bool> &stop, ServerResult &result) {
    const double start = thread_cpu_seconds();
    for (int fd; (fd = accept_until(listener, stop)) >= 0;) {
        q8z_connection *conn = q8z_connection_new(Q8Z_SERVER);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        if (conn != nullptr && q8z_connection_set_config(conn, config) == 0 &&
            q8z_connection_set_blinding(conn, Q8Z_SELF_SERVICE_BLINDING) == 0 && q8z_connection_set_fd(conn, fd) == 0 &&
            q8z_negotiate(conn, &blocked) == 0) {
            ++result.handshakes;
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
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    q8z_bench::use_openssl_chain(ctx, c.leaf);
    return ctx;
}

void openssl_serve(SSL_CTX *ctx, int listener, const std::atomic<bool> &stop, ServerResult &result) {
    const double start = thread_cpu_seconds();
    for (int fd; (fd = accept_until(listener, stop)) >= 0;) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++result.handshakes;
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
        r = run_against_s_time(*c, [config](int listener, const std::atomic<bool> &stop, ServerResult &out) {
            q8z_serve(config, listener, stop, out);
        });
    }
    report(state, r);
    q8z_config_free(config);
}

void openssl_server(benchmark::State &state, const Case *c) {
    SSL_CTX *ctx = openssl_server_context(*c);
    ServerResult r;
    for (auto _ : state) {
        r = run_against_s_time(*c, [ctx](int listener, const std::atomic<bool> &stop, ServerResult &out) {
            openssl_serve(ctx, listener, stop, out);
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
