// Socket layer, timers, address text and ASN.1 time: IP text against Python's ipaddress, times
// against Python's datetime in UTC and in a zone with daylight saving, socket options of a
// loopback TCP connection against what the application set.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "tests/q8z_tls_test_util.h"
#include "utils/q8z_socket.h"
#include "utils/q8z_text.h"
#include "utils/q8z_timer.h"

using namespace q8z_test;

namespace {

class SocketTextTest : public Q8zTest {};

// The buffer is filled with 0xAA, so the terminating zero has to come from the function itself for
// the text to end in the right place. A failure is returned as text too, which lets callers
// compare both outcomes the same way.
std::string ntop(int family, const Bytes &address, uint32_t size = 47) {
    std::vector<uint8_t> buffer(size, 0xAA);
    q8z_blob out{};
    EXPECT_EQ(q8z_blob_init(&out, buffer.data(), size), 0);
    clear_errno();
    if (q8z_inet_ntop(family, address.data(), &out) != 0) return "error:" + std::string(q8z_strerror_name(q8z_errno));
    return std::string(reinterpret_cast<const char *>(buffer.data()));
}

// The listed cases settle which zeros are shortened: a lone zero group stays as 0, the longer of
// two runs wins (0:abcd:0:0:ef01:0:0:0 ends in ::), and of two equal runs the first wins.
TEST_F(SocketTextTest, AddressTextMatchesPythonCompressedForm) {
    // Listed cases, then random addresses with many zero groups.
    std::vector<Bytes> v6 = {
        Bytes(16, 0),
        from_hex("20010db8000000000001000000000001"),
        from_hex("20010db8000000010001000100010001"),
        from_hex("00010000000000000000000000000000"),
        from_hex("00000000000000000000000000000001"),
        from_hex("20010db8000000000000000000000000"),
        from_hex("000000000000ffff0000000000000000"),
        from_hex("ffffffffffffffffffffffffffffffff"),
        from_hex("0000abcd00000000ef01000000000000"),
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        Bytes a(16);
        for (int g = 0; g < 8; ++g) {
            // A group is random with probability 1/3, 1 with 1/6 and 0 with 1/2, so runs of zeros
            // and ties between them are frequent. The fixed seed gives the same addresses in every
            // run.
            const uint16_t value = rng() % 3 == 0 ? static_cast<uint16_t>(rng()) : (rng() % 4 == 0 ? 1 : 0);
            a[2 * g] = static_cast<uint8_t>(value >> 8);
            a[2 * g + 1] = static_cast<uint8_t>(value);
        }
        v6.push_back(a);
    }
    std::vector<Bytes> v4 = {from_hex("0a0000ff"), from_hex("00000000"), from_hex("ffffffff"), from_hex("c0000201")};
    for (int i = 0; i < 50; ++i) {
        v4.push_back(Bytes{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                           static_cast<uint8_t>(rng())});
    }
    std::ostringstream script;
    script << "import ipaddress\nfor h in [";
    // Python tells the two kinds of address apart by length, 16 bytes or 4. It prints one line per
    // address, so the loops below must walk v6 and then v4 in the order written here.
    for (const Bytes &a : v6) script << "'" << to_hex(a) << "',";
    for (const Bytes &a : v4) script << "'" << to_hex(a) << "',";
    script << "]:\n    print(ipaddress.ip_address(bytes.fromhex(h)).compressed)\n";
    std::istringstream expected(run_python(script.str()));
    std::string line;
    for (const Bytes &a : v6) {
        ASSERT_TRUE(std::getline(expected, line));
        EXPECT_EQ(ntop(AF_INET6, a), line) << to_hex(a);
    }
    for (const Bytes &a : v4) {
        ASSERT_TRUE(std::getline(expected, line));
        EXPECT_EQ(ntop(AF_INET, a), line) << to_hex(a);
    }
    EXPECT_EQ(ntop(AF_INET6, from_hex("20010db8000000000001000000000001")), "2001:db8::1:0:0:1");
    EXPECT_EQ(ntop(AF_INET, from_hex("0a0000ff")), "10.0.0.255");
    // The size needed is that of the longest possible text, not of this one: "::" would fit in 3
    // bytes, but 39 are refused. Eight groups of four digits, seven colons and the terminator make
    // 40; for IPv4, 15 characters and the terminator make 16.
    EXPECT_EQ(ntop(AF_INET6, Bytes(16, 0), 39), "error:Q8Z_ERR_SIZE_MISMATCH");
    EXPECT_EQ(ntop(AF_INET6, Bytes(16, 0xff), 40), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(ntop(AF_INET, Bytes(4, 0), 15), "error:Q8Z_ERR_SIZE_MISMATCH");
    EXPECT_EQ(ntop(AF_INET, Bytes(4, 255), 16), "255.255.255.255");
    EXPECT_EQ(ntop(AF_UNIX, Bytes(16, 0)), "error:Q8Z_ERR_INVALID_ARGUMENT");
}

// Sets TZ for the lifetime of the object.
class TimeZone {
  public:
    // The old value is copied at once because setenv may invalidate the pointer that getenv
    // returned. had_ keeps an unset TZ apart from one that was set but empty. tzset makes the C
    // library take over the new zone.
    explicit TimeZone(const char *zone) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

// Gives whole seconds as text, with "+fraction" added when nanoseconds are left over. The expected
// texts have no such suffix, so 20260715123456.123Z matches only if its fraction is dropped.
std::string ticks_of(const std::string &text) {
    uint64_t ticks = 0;
    clear_errno();
    if (q8z_asn1_time_to_nano_since_epoch_ticks(text.data(), static_cast<uint32_t>(text.size()), &ticks) != 0) {
        return std::string("error:") + q8z_strerror_name(q8z_errno);
    }
    return std::to_string(ticks / 1000000000ULL) + (ticks % 1000000000ULL == 0 ? "" : "+fraction");
}

// Python's reading of the same texts in the zone: seconds since the epoch, "error" when Python
// cannot represent it either.
std::vector<std::string> python_times(const std::string &zone, const std::vector<std::string> &texts) {
    // The script takes the first 14 characters as date and time, skips a fraction and then reads
    // the rest: Z for UTC, an offset such as +0530 as 5 hours 30 minutes, or nothing for local
    // time in the zone.
    std::ostringstream script;
    script << "import datetime, zoneinfo\nz = zoneinfo.ZoneInfo('" << zone << "')\n"
           << "def parse(t):\n"
           << "    base, rest = t[:14], t[14:]\n"
           << "    d = datetime.datetime.strptime(base, '%Y%m%d%H%M%S')\n"
           << "    while rest and (rest[0] == '.' or rest[0].isdigit()): rest = rest[1:]\n"
           << "    if rest in ('Z', 'z'): d = d.replace(tzinfo=datetime.timezone.utc)\n"
           << "    elif rest: s = -1 if rest[0] == '-' else 1; d = d.replace(tzinfo=datetime.timezone(s * "
              "datetime.timedelta(hours=int(rest[1:3]), minutes=int(rest[3:5]))))\n"
           << "    else: d = d.replace(tzinfo=z)\n"
           << "    return str(int(d.timestamp()))\n"
           << "for t in [";
    for (const std::string &t : texts) script << "'" << t << "',";
    script << "]:\n    print(parse(t))\n";
    std::istringstream in(run_python(script.str()));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// 20380119031408Z is 2147483648 seconds, one more than a signed 32-bit count can hold.
TEST_F(SocketTextTest, GeneralizedTimeAgainstPython) {
    // Zoned and local texts, winter and summer, fractions, offsets on both sides of UTC.
    const std::vector<std::string> texts = {
        "19700101000000Z", "20260115123456Z",     "20260715123456Z",      "20260715123456.123Z",
        "20260715123456z", "20260115123456+0100", "20260715123456-0730",  "20260115123456+0530",
        "20260115120000",  "20260715120000",      "20260715120000.5",     "20380119031408Z",
        "20991231235959Z", "20000229000000Z",     "20260715123456-2359",  "20260115123456+2300",
    };
    for (const char *zone : {"UTC", "America/New_York", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        // Lives for one pass of the loop, so the library reads local texts in the same zone that
        // Python is told to use.
        TimeZone tz(zone);
        const std::vector<std::string> expected = python_times(zone, texts);
        // Has to stop the test: a script that failed midway gives fewer lines, and expected[i]
        // would then run past the end.
        ASSERT_EQ(expected.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            // The epoch itself is before the epoch in local time east of UTC.
            if (texts[i] == "19700101000000Z" && std::string(zone) == "Europe/Berlin") {
                // Berlin was at UTC+1 then. Read as local time, these digits mean 3600 seconds
                // before the epoch, and the call fails although the text says Z. Python gives 0
                // here, so the general comparison is skipped.
                EXPECT_EQ(ticks_of(texts[i]), "error:Q8Z_ERR_SAFETY");
                continue;
            }
            EXPECT_EQ(ticks_of(texts[i]), expected[i]) << texts[i];
        }
    }
}

TEST_F(SocketTextTest, GeneralizedTimeRefusals) {
    TimeZone tz("UTC");
    EXPECT_EQ(ticks_of("19700101000000Z"), "0");
    // Fractions are cut off, not rounded: .999 still gives 0. Text after the Z is ignored, as the
    // next check shows.
    EXPECT_EQ(ticks_of("19700101000000.999Z"), "0");
    EXPECT_EQ(ticks_of("20260115123456Zjunk"), ticks_of("20260115123456Z"));
    struct {
        const char *text;
        const char *error;
    } refused[] = {
        {"2026011512345", "error:Q8Z_ERR_INVALID_ARGUMENT"},   // one digit short of the seconds
        {"991231235959Z", "error:Q8Z_ERR_INVALID_ARGUMENT"},   // two-digit year: month 31
        {"20261315000000Z", "error:Q8Z_ERR_INVALID_ARGUMENT"}, // month 13
        {"20260132000000Z", "error:Q8Z_ERR_INVALID_ARGUMENT"}, // day 32
        {"20260115240000Z", "error:Q8Z_ERR_INVALID_ARGUMENT"}, // hour 24
        {"20260115126000Z", "error:Q8Z_ERR_INVALID_ARGUMENT"}, // minute 60
        {"20260115125960Z", "error:Q8Z_ERR_INVALID_ARGUMENT"}, // no leap second
        {"20260115125959+01", "error:Q8Z_ERR_INVALID_ARGUMENT"}, // offset cut short
        {"20260115125959+2400", "error:Q8Z_ERR_INVALID_ARGUMENT"},
        {"20260115125959+0060", "error:Q8Z_ERR_INVALID_ARGUMENT"},
        {"20260115125959X", "error:Q8Z_ERR_INVALID_ARGUMENT"},
        {"18991231235959Z", "error:Q8Z_ERR_INVALID_ARGUMENT"}, // before 1900
        {"", "error:Q8Z_ERR_INVALID_ARGUMENT"},
    };
    for (const auto &r : refused) EXPECT_EQ(ticks_of(r.text), r.error) << r.text;
}

TEST_F(SocketTextTest, BoundedCopy) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // The second argument is the end of the writable range, one past its last byte. Four bytes
    // leave room for "abc" and the terminator, and buffer[4] stays untouched. The result points at
    // the terminator, so the next call can append from there.
    char *end = q8z_strcpy(buffer, buffer + 4, "abcdef");
    EXPECT_EQ(end, buffer + 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');
    end = q8z_strcpy(end, buffer + 8, "de");
    EXPECT_STREQ(buffer, "abcde");
    // An empty range hands back its start. A null source counts as an empty string, which is why
    // buffer[0] ends up as zero.
    EXPECT_EQ(q8z_strcpy(buffer, buffer, "abc"), buffer);
    EXPECT_EQ(q8z_strcpy(buffer, buffer + 8, nullptr), buffer);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(SocketTextTest, TimersFollowTheMonotonicClock) {
    Config config;
    ManualClock clock;
    clock.now = 1000;
    ASSERT_Q8Z_OK(q8z_config_set_monotonic_clock(config.c, ManualClock::read, &clock));
    q8z_timer timer{};
    ASSERT_EQ(q8z_timer_start(config.c, &timer), 0);
    // Reading the elapsed time does not move the start: 1750 - 1000 is 750, and the reset later
    // still measures 2000 - 1000 = 1000. After that the timer counts from 2000.
    clock.now = 1750;
    uint64_t ns = 0;
    ASSERT_EQ(q8z_timer_elapsed(config.c, &timer, &ns), 0);
    EXPECT_EQ(ns, 750u);
    clock.now = 2000;
    ASSERT_EQ(q8z_timer_reset(config.c, &timer, &ns), 0);
    EXPECT_EQ(ns, 1000u);
    EXPECT_EQ(timer.time, 2000u);
    clock.fail = true;
    EXPECT_LT(q8z_timer_elapsed(config.c, &timer, &ns), 0);
    EXPECT_LT(q8z_timer_start(config.c, &timer), 0);
    EXPECT_EQ(timer.time, 2000u);
}

// Both ends of a loopback connection, made on one thread. That works because the kernel completes
// the connect through the listen queue before accept is called. Port 0 lets the kernel choose a
// free port, and getsockname then fetches it for connect.
struct TcpPair {
    int client = -1, server = -1;
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair() {
        close(client);
        close(server);
    }
};

// Starts from -1 so that a failed call is not mistaken for an option that is 0.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

void set_option(int fd, int level, int name, int value) {
    EXPECT_EQ(setsockopt(fd, level, name, &value, sizeof(value)), 0);
}

TEST_F(SocketTextTest, SocketOptionsComeBackToTheApplicationsValues) {
    TcpPair pair;
    // The options are set before q8z_connection_set_fd, which records what it finds. 7 is not the
    // default, so a restored value can be told from a reset one.
    set_option(pair.client, SOL_SOCKET, SO_RCVLOWAT, 7);
    set_option(pair.client, IPPROTO_TCP, TCP_CORK, 0);
    Conn conn(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_set_fd(conn.c, pair.client));
    ASSERT_Q8Z_OK(q8z_connection_use_corked_io(conn.c));
    EXPECT_EQ(q8z_connection_is_managed_corked(conn.c), 1);
    EXPECT_EQ(q8z_socket_was_corked(conn.c), 0);
    EXPECT_FALSE(conn.c->ipv6);

    // What the library does to the descriptor during a handshake...
    ASSERT_Q8Z_OK(q8z_socket_write_cork(conn.c));
    ASSERT_Q8Z_OK(q8z_socket_set_read_size(conn.c, 100));
    ASSERT_Q8Z_OK(q8z_socket_quickack(conn.c));
    EXPECT_EQ(option(pair.client, IPPROTO_TCP, TCP_CORK), 1);
    EXPECT_EQ(option(pair.client, SOL_SOCKET, SO_RCVLOWAT), 100);
    EXPECT_TRUE(conn.c->owned_read_ctx->tcp_quickack_set);
    // ...and the data path over the descriptor.
    q8z_stuffer out{};
    ASSERT_EQ(q8z_stuffer_growable_alloc(&out, 16), 0);
    ASSERT_EQ(q8z_stuffer_write_bytes(&out, reinterpret_cast<const uint8_t *>("hello"), 5), 0);
    EXPECT_EQ(q8z_connection_send_stuffer(&out, conn.c, 5), 5);
    char received[5];
    // The socket is still corked, and Linux may hold so small a piece for up to 200 ms. The
    // blocking read waits for it.
    EXPECT_EQ(read(pair.server, received, 5), 5);
    EXPECT_EQ(std::string(received, 5), "hello");
    EXPECT_EQ(write(pair.server, "world", 5), 5);
    // The mark goes from 100 to 1, so a single byte wakes a reader. The wipe must still bring back
    // 7 and not this value.
    set_option(pair.client, SOL_SOCKET, SO_RCVLOWAT, 1);
    q8z_stuffer in{};
    ASSERT_EQ(q8z_stuffer_growable_alloc(&in, 0), 0);
    EXPECT_EQ(q8z_connection_recv_stuffer(&in, conn.c, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in.blob.data), 5), "world");
    EXPECT_FALSE(conn.c->owned_read_ctx->tcp_quickack_set); // a read ends the quick acknowledgement
    q8z_stuffer_free(&in);
    q8z_stuffer_free(&out);

    // The wipe gives the descriptor back as the application left it.
    ASSERT_Q8Z_OK(q8z_connection_wipe(conn.c));
    EXPECT_EQ(option(pair.client, IPPROTO_TCP, TCP_CORK), 0);
    EXPECT_EQ(option(pair.client, SOL_SOCKET, SO_RCVLOWAT), 7);
    EXPECT_EQ(conn.c->managed_io, 0);
    EXPECT_EQ(conn.c->owned_read_ctx, nullptr);

    // An application that corked the socket itself keeps its cork.
    set_option(pair.client, IPPROTO_TCP, TCP_CORK, 1);
    // The wipe did not close the descriptor, so it can be attached again, and this time the
    // recorded cork state is 1. Uncorking sets the option to 0, and the restore brings it back to
    // 1.
    ASSERT_Q8Z_OK(q8z_connection_set_fd(conn.c, pair.client));
    EXPECT_EQ(q8z_socket_was_corked(conn.c), 1);
    ASSERT_Q8Z_OK(q8z_socket_write_uncork(conn.c));
    EXPECT_EQ(option(pair.client, IPPROTO_TCP, TCP_CORK), 0);
    ASSERT_Q8Z_OK(q8z_socket_write_restore(conn.c));
    ASSERT_Q8Z_OK(q8z_socket_read_restore(conn.c));
    EXPECT_EQ(option(pair.client, IPPROTO_TCP, TCP_CORK), 1);
    set_option(pair.client, IPPROTO_TCP, TCP_CORK, 0);
}

TEST_F(SocketTextTest, DescriptorEdgeCases) {
    q8z_socket_read_io_context read_ctx{};
    // A zeroed context would name descriptor 0, which is normally standard input, so -1 is set by
    // hand.
    read_ctx.fd = -1;
    uint8_t buf[4];
    errno = 0;
    EXPECT_Q8Z_FAIL(q8z_socket_read(&read_ctx, buf, sizeof(buf)), Q8Z_ERR_BAD_FD);
    EXPECT_EQ(errno, EBADF);
    q8z_socket_write_io_context write_ctx{};
    write_ctx.fd = -1;
    errno = 0;
    EXPECT_Q8Z_FAIL(q8z_socket_write(&write_ctx, buf, sizeof(buf)), Q8Z_ERR_BAD_FD);
    EXPECT_EQ(errno, EBADF);
    EXPECT_Q8Z_FAIL(q8z_socket_read(nullptr, buf, sizeof(buf)), Q8Z_ERR_NULL);

    // A failing read is reported as read(2) reports it, without a library error.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_ctx.fd = fds[1]; // the write end cannot be read
    clear_errno();
    // Two kinds of failure differ here: a descriptor of -1 sets both errno and q8z_errno, while a
    // failed system call leaves its reason in errno alone.
    EXPECT_EQ(q8z_socket_read(&read_ctx, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_OK);

    // A pipe is not a socket: no peer address, and no options to save.
    bool ipv6 = true;
    clear_errno();
    EXPECT_EQ(q8z_socket_is_ipv6(fds[0], &ipv6), -1);
    EXPECT_EQ(q8z_errno, Q8Z_ERR_OK);
    EXPECT_Q8Z_FAIL(q8z_socket_is_ipv6(fds[0], nullptr), Q8Z_ERR_NULL);
    Conn conn(Q8Z_SERVER);
    EXPECT_EQ(q8z_socket_was_corked(conn.c), 0); // not managed
    // With no descriptor attached this has nothing to act on and counts as success, while asking
    // for corked I/O is an error.
    EXPECT_EQ(q8z_socket_quickack(conn.c), 0);
    EXPECT_Q8Z_FAIL(q8z_connection_use_corked_io(conn.c), Q8Z_ERR_CORK_SET_ON_UNMANAGED);
    ASSERT_Q8Z_OK(q8z_connection_set_read_fd(conn.c, fds[0]));
    ASSERT_Q8Z_OK(q8z_connection_set_write_fd(conn.c, fds[1]));
    ASSERT_Q8Z_OK(q8z_connection_set_fd(conn.c, fds[0])); // replaces both contexts
    close(fds[0]);
    close(fds[1]);

    // IPv6 loopback, where the machine has it.
    const int listener = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(addr);
    // Each step runs only if the one before it worked, so a machine without IPv6 skips the block.
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        const int client = socket(AF_INET6, SOCK_STREAM, 0);
        // No accept is needed: the listen queue completes the connection, and a connected socket
        // has the peer address that tells the family.
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(q8z_socket_is_ipv6(client, &ipv6), 0);
        EXPECT_TRUE(ipv6);
        Conn v6(Q8Z_CLIENT);
        ASSERT_Q8Z_OK(q8z_connection_set_write_fd(v6.c, client));
        EXPECT_TRUE(v6.c->ipv6);
        close(client);
    }
    if (listener >= 0) close(listener);
}

}  // namespace
