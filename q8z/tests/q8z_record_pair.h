// Two q8z connections (client and server) sharing installed keys, joined by in-memory byte
// pipes: the record-layer tests and benchmarks send and receive between them without a handshake.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "q8z/connection.h"

struct q8z_cipher_suite;

namespace q8z_test {

// One direction's bytes in flight. The send side can be told to take only a few more bytes and
// then report EAGAIN; the receive side reports EAGAIN when empty, or end of stream once closed.
struct BytePipe {
    std::deque<uint8_t> bytes;
    long send_budget = -1;  // -1: unlimited
    bool eof = false;
    bool broken = false;  // sends fail with EPIPE (the peer has gone)
    uint64_t recv_calls = 0;
    std::vector<uint8_t> take_all();
};

struct PipeEnd {
    BytePipe *out = nullptr;
    BytePipe *in = nullptr;
    static int send(void *ctx, const uint8_t *buf, uint32_t len);
    static int recv(void *ctx, uint8_t *buf, uint32_t len);
};

// Keys of both directions for a suite and version (TLS 1.2 and earlier: from a master secret and
// randoms through the key expansion; TLS 1.3: from two application traffic secrets), sequence
// numbers 0. Returns 0, or -1 with the q8z error set.
int q8z_install_test_keys(q8z_connection *conn, q8z_cipher_suite *suite, uint8_t version);
// TLS 1.3: the traffic keys and IVs of both directions from the application traffic secrets
// already in conn (own direction for encryption, the peer's for decryption).
int q8z_install_tls13_application_keys(q8z_connection *conn);

class RecordPair {
  public:
    // suite must outlive the pair.
    RecordPair(q8z_cipher_suite *suite, uint8_t version);
    ~RecordPair();
    RecordPair(const RecordPair &) = delete;
    RecordPair &operator=(const RecordPair &) = delete;

    bool ok() const { return ok_; }
    q8z_connection *client = nullptr;
    q8z_connection *server = nullptr;
    BytePipe c2s;
    BytePipe s2c;

  private:
    PipeEnd client_end_;
    PipeEnd server_end_;
    bool ok_ = false;
};

}  // namespace q8z_test
