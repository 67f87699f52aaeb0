// A TLS 1.3 connection reading what its peer sends after the handshake: post-handshake messages
// (NewSessionTicket, KeyUpdate, types that are skipped, and any bytes at all) cut into records
// anywhere, with application data written through gather vectors of any shape, empty records,
// alerts, raw bytes and a cut-off stream between them. The first byte picks the suite, which side
// reads and whether tickets are on; the rest is a list of steps. While the steps keep to what a
// correct peer may send, the reader must take every message, hand over every byte of data
// intact, hold no more than one message, and answer an update it was asked for before its next
// data; any other input may be refused. A crash, a leak or a sanitizer report is a finding.
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "q8z/config.h"
#include "q8z/init.h"
#include "utils/q8z_safety.h"
#include "tests/q8z_record_pair.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"
#include "tls/q8z_tls13_secrets.h"

namespace {

const uint8_t kSuites[][2] = {{0x13, 0x01}, {0x13, 0x02}, {0x13, 0x03}};
constexpr size_t kSuiteCount = sizeof(kSuites) / sizeof(kSuites[0]);
// Message types a TLS 1.3 endpoint skips after the handshake.
const uint8_t kSkippedTypes[] = {3, 6, 7, 9, 10, 17, 18, 19, 21, 23, 25, 67, 254, 255};
// The most a reader may hold of a message that has not ended: a header and 64 KiB.
constexpr uint32_t kMaxHeld = 4 + 65536;

struct Setup {
    q8z_cipher_suite rows[kSuiteCount] = {};
    q8z_config *tickets = nullptr;
    Setup() {
        q8z_in_unit_test_set(true);
        if (q8z_init() != 0) std::abort();
        for (size_t i = 0; i < kSuiteCount; ++i) {
            q8z_cipher_suite *row = nullptr;
            if (q8z_cipher_suite_from_iana(kSuites[i], &row) != 0) std::abort();
            rows[i] = *row;
            rows[i].available = 1;
        }
        tickets = q8z_config_new();
        if (tickets == nullptr || q8z_config_set_session_tickets_onoff(tickets, 1) != 0) std::abort();
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    // Big-endian: the first byte read is the high one (read on its own, since the operands of |
    // are evaluated in no fixed order).
    uint32_t u16() {
        const uint32_t hi = byte();
        return hi << 8 | byte();
    }
};

void check_at(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "q8z_post_handshake_fuzz: check at line %d failed (%s)\n", line, q8z_strerror_name(q8z_errno));
        std::abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

struct Run {
    q8z_test::RecordPair &pair;
    q8z_connection *writer;
    q8z_connection *reader;
    q8z_test::BytePipe &to_reader;
    q8z_test::BytePipe &to_writer;
    // Still what a correct peer could send: the reader must take it all.
    bool sane = true;
    // The reader was asked for an update it has not sent yet.
    bool owed = false;
    // The reader is a client that keeps the tickets it is sent.
    bool keeps_tickets = false;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> received;
    uint64_t prng = 1;

    uint8_t next_random() {
        prng = prng * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint8_t>(prng >> 56);
    }

    // Handshake bytes not yet on the wire (whole messages), and where in them each KeyUpdate ends
    // (with its request).
    std::vector<uint8_t> stream;
    std::vector<std::pair<size_t, bool>> update_ends;
    std::vector<size_t> message_ends;
    // Where each NewSessionTicket ends, with its ticket; the ticket the reader must hold once the
    // last one on the wire is read.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> ticket_ends;
    std::vector<uint8_t> ticket;
    // Part of a message is on the wire: only handshake records may follow until it ends.
    bool mid_message = false;

    // Writes the first `limit` bytes of the stream as handshake records of at most `cut` bytes;
    // the writer's keys change after the record that ends each KeyUpdate.
    bool write_handshake(size_t limit, uint32_t cut) {
        limit = std::min(limit, stream.size());
        size_t at = 0;
        size_t next_update = 0;
        while (at < limit) {
            size_t end = std::min(limit, at + cut);
            if (next_update < update_ends.size() && update_ends[next_update].first <= end) {
                end = update_ends[next_update].first;
            }
            q8z_blob b{stream.data() + at, static_cast<uint32_t>(end - at), 0, 0};
            const int n = q8z_record_write(writer, TLS_HANDSHAKE, &b);
            if (n <= 0) return false;
            q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
            if (q8z_flush(writer, &blocked) < 0) return false;
            at += static_cast<size_t>(n);
            if (next_update < update_ends.size() && at == update_ends[next_update].first) {
                owed = owed || update_ends[next_update].second;
                ++next_update;
                if (q8z_update_application_traffic_keys(writer, writer->mode, Q8Z_KEY_UPDATE_SENDING) < 0) return false;
            }
        }
        if (at > 0) {
            mid_message = std::find(message_ends.begin(), message_ends.end(), at) == message_ends.end();
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
        update_ends.erase(update_ends.begin(), update_ends.begin() + static_cast<std::ptrdiff_t>(next_update));
        for (auto &u : update_ends) u.first -= at;
        std::vector<size_t> rest;
        for (const size_t e : message_ends) {
            if (e > at) rest.push_back(e - at);
        }
        message_ends.swap(rest);
        std::vector<std::pair<size_t, std::vector<uint8_t>>> tickets_left;
        for (auto &t : ticket_ends) {
            if (t.first <= at) {
                ticket = t.second;
            } else {
                tickets_left.push_back({t.first - at, t.second});
            }
        }
        ticket_ends.swap(tickets_left);
        return true;
    }

    // Reads up to `want` bytes in one call; false once the reader has failed or ended.
    bool read(uint32_t want) {
        std::vector<uint8_t> buf(want);
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        const ssize_t n = q8z_recv(reader, buf.data(), static_cast<ssize_t>(buf.size()), &blocked);
        check(q8z_stuffer_data_available(&reader->post_handshake_in) <= kMaxHeld);
        if (n > 0) {
            received.insert(received.end(), buf.begin(), buf.begin() + n);
            if (sane) check(received.size() <= sent.size() && std::equal(received.begin(), received.end(), sent.begin()));
            return true;
        }
        if (n < 0 && q8z_errno == Q8Z_ERR_IO_BLOCKED) return true;
        check(!sane || want == 0);
        return want == 0;
    }

    // Everything the writer has sent reaches the reader.
    void drain() {
        for (int i = 0; i < 100000; ++i) {
            if (to_reader.bytes.empty() && q8z_peek(reader) == 0) break;
            if (!read(16384)) return;
        }
        if (sane) {
            check(received == sent);
            check(reader->key_update_pending == owed);
            if (keeps_tickets && !ticket.empty()) {
                check(reader->client_ticket.size == ticket.size() &&
                      std::equal(ticket.begin(), ticket.end(), reader->client_ticket.data));
            }
        }
    }

    // The reader sends a byte back: an update it owes goes first, and the writer reads both.
    void answer() {
        drain();
        if (!sane) return;
        q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
        const uint8_t byte = 0x5a;
        check(q8z_send(reader, &byte, 1, &blocked) == 1);
        check(!reader->key_update_pending);
        owed = false;
        uint8_t got = 0;
        check(q8z_recv(writer, &got, 1, &blocked) == 1 && got == byte);
    }
};

std::vector<uint8_t> handshake_message(uint8_t type, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup &s = setup();
    if (size < 2) return 0;
    Input in{data, size};
    const uint8_t first = in.byte();
    const size_t choice = first % kSuiteCount;
    const bool server_writes = (first & 0x10) != 0;
    const bool tickets = (first & 0x20) != 0;
    q8z_test::RecordPair pair(&s.rows[choice], Q8Z_TLS13);
    if (!pair.ok()) std::abort();
    Run run{pair,
            server_writes ? pair.server : pair.client,
            server_writes ? pair.client : pair.server,
            server_writes ? pair.s2c : pair.c2s,
            server_writes ? pair.c2s : pair.s2c};
    run.prng = first + 1;
    if (tickets && q8z_connection_set_config(run.reader, s.tickets) != 0) std::abort();
    run.keeps_tickets = tickets && server_writes;
    // The writer's records carry 1 to 16384 bytes.
    run.writer->max_outgoing_fragment_length = static_cast<uint16_t>(1 + in.u16() % 16384);

    bool wrote_close_notify = false;
    for (int step = 0; step < 48 && in.size > 0; ++step) {
        switch (in.byte() % 10) {
            case 0: {
                // A whole message for the stream: a NewSessionTicket, a KeyUpdate, a type that is
                // skipped, or any type and bytes.
                const uint8_t kind = in.byte();
                const uint32_t length = in.u16() % 2000;
                std::vector<uint8_t> body;
                std::vector<uint8_t> ticket_bytes;
                uint8_t type = 0;
                switch (kind % 4) {
                    case 0: {
                        type = TLS_SERVER_NEW_SESSION_TICKET;
                        const uint32_t lifetime = 1 + in.u16();
                        const uint8_t nonce = in.byte();
                        const uint32_t ticket = 1 + length;
                        body = {static_cast<uint8_t>(lifetime >> 24), static_cast<uint8_t>(lifetime >> 16),
                                static_cast<uint8_t>(lifetime >> 8), static_cast<uint8_t>(lifetime), 1, 2, 3, 4, nonce};
                        for (uint8_t i = 0; i < nonce; ++i) body.push_back(run.next_random());
                        body.push_back(static_cast<uint8_t>(ticket >> 8));
                        body.push_back(static_cast<uint8_t>(ticket));
                        for (uint32_t i = 0; i < ticket; ++i) body.push_back(run.next_random());
                        ticket_bytes.assign(body.end() - ticket, body.end());
                        body.insert(body.end(), {0, 0});
                        // Only a server sends tickets.
                        if (!server_writes) run.sane = false;
                        break;
                    }
                    case 1:
                        type = TLS_KEY_UPDATE;
                        body = {static_cast<uint8_t>(kind >> 7)};
                        break;
                    case 2:
                        type = kSkippedTypes[(kind >> 2) % sizeof(kSkippedTypes)];
                        for (uint32_t i = 0; i < length; ++i) body.push_back(run.next_random());
                        break;
                    default:
                        type = in.byte();
                        for (uint32_t i = 0; i < length && in.size > 0; ++i) body.push_back(in.byte());
                        run.sane = false;
                        break;
                }
                const std::vector<uint8_t> m = handshake_message(type, body);
                run.stream.insert(run.stream.end(), m.begin(), m.end());
                run.message_ends.push_back(run.stream.size());
                if (!ticket_bytes.empty()) run.ticket_ends.push_back({run.stream.size(), ticket_bytes});
                if (type == TLS_KEY_UPDATE && run.sane) run.update_ends.push_back({run.stream.size(), body[0] == 1});
                break;
            }
            case 1: {
                // The stream so far, or only its first bytes, in records of 1 to 4096 bytes (a
                // KeyUpdate ends its record).
                const uint32_t cut = 1 + in.u16() % 4096;
                const uint8_t part = in.byte();
                const size_t limit = part < 128 ? run.stream.size() : run.stream.size() * (part - 128) / 128;
                if (!run.write_handshake(limit, cut)) std::abort();
                break;
            }
            case 2: {
                // Application data through up to 16 vectors, some empty, from an offset.
                // (At most 64 records' worth, whatever the record size.)
                const uint32_t fragment = run.writer->max_outgoing_fragment_length;
                const uint32_t total = in.u16() % std::min<uint32_t>(20000, 64 * fragment + 1);
                const uint8_t pieces = 1 + in.byte() % 16;
                const uint32_t skip = in.byte();
                std::vector<uint8_t> bytes(skip + total);
                for (auto &b : bytes) b = run.next_random();
                std::vector<iovec> iov;
                size_t at = 0;
                for (uint8_t i = 0; i < pieces && at < bytes.size(); ++i) {
                    const size_t n = i + 1 == pieces ? bytes.size() - at : std::min<size_t>(bytes.size() - at, in.u16());
                    iov.push_back({bytes.data() + at, n});
                    at += n;
                }
                if (at < bytes.size()) iov.push_back({bytes.data() + at, bytes.size() - at});
                // Data between the parts of a message is refused.
                if (run.mid_message) {
                    if (in.byte() & 1) {
                        if (!run.write_handshake(run.message_ends.front(), 1 + in.byte())) std::abort();
                    } else {
                        run.sane = false;
                    }
                }
                q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
                const ssize_t n = q8z_sendv_with_offset(run.writer, iov.data(), static_cast<ssize_t>(iov.size()), skip, &blocked);
                check(n == static_cast<ssize_t>(total));
                run.sent.insert(run.sent.end(), bytes.begin() + skip, bytes.end());
                break;
            }
            case 3:
                if (!run.read(1 + in.u16() % 20000)) return 0;
                break;
            case 4:
                run.answer();
                break;
            case 5: {
                // An empty record of application data or of handshake type. A correct peer never
                // sends an empty handshake record in TLS 1.3: the reader may refuse it.
                q8z_blob none{nullptr, 0, 0, 0};
                const uint8_t type = (in.byte() & 1) ? TLS_HANDSHAKE : TLS_APPLICATION_DATA;
                if (type == TLS_HANDSHAKE || run.mid_message) run.sane = false;
                check(q8z_record_write(run.writer, type, &none) == 0);
                q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
                check(q8z_flush(run.writer, &blocked) == 0);
                break;
            }
            case 6: {
                // An alert record: close_notify ends the stream; anything else is fatal.
                uint8_t alert[2] = {in.byte(), in.byte()};
                q8z_blob b{alert, 2, 0, 0};
                wrote_close_notify = wrote_close_notify || alert[1] == 0;
                const uint16_t fragment = run.writer->max_outgoing_fragment_length;
                run.writer->max_outgoing_fragment_length = 16384;
                check(q8z_record_write(run.writer, TLS_ALERT, &b) == 2);
                run.writer->max_outgoing_fragment_length = fragment;
                q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
                check(q8z_flush(run.writer, &blocked) == 0);
                run.sane = false;
                break;
            }
            case 7: {
                // Raw bytes on the wire.
                const uint8_t n = in.byte();
                for (uint8_t i = 0; i < n && in.size > 0; ++i) run.to_reader.bytes.push_back(in.byte());
                run.sane = false;
                break;
            }
            case 8: {
                // The stream ends, cut short by up to 255 bytes: the reader reads what came whole,
                // then reports the cut (or the end it was told of).
                const uint8_t cut = in.byte();
                run.to_reader.bytes.resize(run.to_reader.bytes.size() - std::min<size_t>(cut, run.to_reader.bytes.size()));
                run.to_reader.eof = true;
                for (int i = 0; i < 10000; ++i) {
                    std::vector<uint8_t> buf(16384);
                    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
                    const ssize_t n = q8z_recv(run.reader, buf.data(), static_cast<ssize_t>(buf.size()), &blocked);
                    if (n <= 0) {
                        // A stream that ends by itself is never taken for a close_notify, now or
                        // later.
                        check(n < 0 || wrote_close_notify);
                        const ssize_t again = q8z_recv(run.reader, buf.data(), 1, &blocked);
                        check(n < 0 || again == 0);
                        check(!run.sane || n == 0 || again < 0);
                        break;
                    }
                }
                return 0;
            }
            default: {
                // The writer's keys change without a KeyUpdate: the next record cannot be opened.
                if (in.byte() == 0x42) {
                    check(q8z_update_application_traffic_keys(run.writer, run.writer->mode, Q8Z_KEY_UPDATE_SENDING) == 0);
                    run.sane = false;
                }
                break;
            }
        }
    }
    if (!run.write_handshake(run.stream.size(), 4096)) std::abort();
    run.drain();
    if (run.sane) run.answer();
    return 0;
}
