// Bounded string copies, IP address text and ASN.1 GeneralizedTime parsing.
#include "utils/q8z_text.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "internal/macros.h"

namespace {

// Writes address text and string copies into memory the caller supplies, and turns a time string
// into nanoseconds. q8z_inet_ntop picks the formatter by family, and each formatter checks the
// buffer against its longest possible text before writing anything. For times,
// q8z_asn1_time_to_nano_since_epoch_ticks pushes characters one by one through feed, which gathers
// the fields in a time_parser; mktime then converts them as local time, and a correction replaces
// the local offset with the one in the text.
constexpr uint32_t kIpv4TextSize = 16;
// Eight groups of four hex digits, seven colons and the terminating zero: 32 + 7 + 1 = 40.
constexpr uint32_t kIpv6TextSize = 40;

int ipv4_text(const uint8_t *a, q8z_blob *out) {
    Q8Z_ENSURE(out->size >= kIpv4TextSize, Q8Z_ERR_SIZE_MISMATCH);
    char *p = reinterpret_cast<char *>(out->data);
    char *const end = p + kIpv4TextSize - 1;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            *p++ = '.';
        }
        p = std::to_chars(p, end, a[i]).ptr;
    }
    *p = '\0';
    return 0;
}

int ipv6_text(const uint8_t *a, q8z_blob *out) {
    Q8Z_ENSURE(out->size >= kIpv6TextSize, Q8Z_ERR_SIZE_MISMATCH);
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        // The address is in network byte order, so the bytes 0x20 0x01 form the group 0x2001.
        groups[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
    }
    // The longest run of zero groups; of equally long runs the leftmost.
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as 0. When best_len stays 1, best_start + best_len becomes 0,
    // which the separator test below already excludes through i > 0.
    if (best_len < 2) {
        best_start = -1;
    }
    char *p = reinterpret_cast<char *>(out->data);
    char *const end = p + kIpv6TextSize - 1;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            *p++ = ':';
            *p++ = ':';
            // Together with the loop's ++i this lands on the first group after the run. In
            // 2001:db8:0:0:0:0:0:1 the run starts at 2 and has length 5, so i goes to 6, then 7,
            // and the text is 2001:db8::1.
            i += best_len - 1;
            continue;
        }
        if (i > 0 && i != best_start + best_len) {
            *p++ = ':';
        }
        p = std::to_chars(p, end, groups[i], 16).ptr;
    }
    *p = '\0';
    return 0;
}

// The GeneralizedTime parser: one state per digit, as the text is read from left to right.
enum class time_state {
    // The four year states must stay adjacent and in this order, because feed steps through them
    // by adding 1 to the numeric value.
    year1, year2, year3, year4,
    month1, month2,
    day1, day2,
    hour1, hour2,
    minute1, minute2,
    second1, second2,
    fraction_or_zone,
    offset_hour1, offset_hour2,
    offset_minute1, offset_minute2,
    finished,
};

struct time_parser {
    time_state state = time_state::year1;
    struct tm fields {};
    int value = 0;
    // Tells an explicit Z from a missing zone: both leave the offsets at zero, but only the
    // explicit zone is corrected for local time.
    bool zone_given = false;
    bool negative_offset = false;
    long offset_hours = 0;
    long offset_minutes = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two-digit fields: the first digit starts the value, the second completes and checks it.
bool two_digit(time_parser &p, char c, int min, int max, int *field, time_state next, bool first) {
    if (!is_digit(c)) {
        return false;
    }
    // The caller has already moved the state to the second digit, so min, max, field and next are
    // unused here and field may be null.
    if (first) {
        p.value = c - '0';
        return true;
    }
    p.value = p.value * 10 + (c - '0');
    if (p.value < min || p.value > max) {
        return false;
    }
    *field = p.value;
    p.state = next;
    return true;
}

bool feed(time_parser &p, char c) {
    switch (p.state) {
        case time_state::year1:
        case time_state::year2:
        case time_state::year3:
        case time_state::year4: {
            if (!is_digit(c)) {
                return false;
            }
            // The first digit discards the old value; 2, 0, 2, 4 then builds 2, 20, 202, 2024.
            p.value = (p.state == time_state::year1 ? 0 : p.value * 10) + (c - '0');
            if (p.state != time_state::year4) {
                p.state = static_cast<time_state>(static_cast<int>(p.state) + 1);
                return true;
            }
            // tm_year counts from 1900, so years before that come out negative and are refused.
            p.fields.tm_year = p.value - 1900;
            if (p.fields.tm_year < 0) {
                return false;
            }
            p.state = time_state::month1;
            return true;
        }
        case time_state::month1:
            p.state = time_state::month2;
            return two_digit(p, c, 0, 0, nullptr, time_state::month2, true);
        case time_state::month2: {
            int month = 0;
            if (!two_digit(p, c, 1, 12, &month, time_state::day1, false)) {
                return false;
            }
            p.fields.tm_mon = month - 1;
            return true;
        }
        case time_state::day1:
            p.state = time_state::day2;
            return two_digit(p, c, 0, 0, nullptr, time_state::day2, true);
        case time_state::day2:
            return two_digit(p, c, 0, 31, &p.fields.tm_mday, time_state::hour1, false);
        case time_state::hour1:
            p.state = time_state::hour2;
            return two_digit(p, c, 0, 0, nullptr, time_state::hour2, true);
        case time_state::hour2:
            return two_digit(p, c, 0, 23, &p.fields.tm_hour, time_state::minute1, false);
        case time_state::minute1:
            p.state = time_state::minute2;
            return two_digit(p, c, 0, 0, nullptr, time_state::minute2, true);
        case time_state::minute2:
            return two_digit(p, c, 0, 59, &p.fields.tm_min, time_state::second1, false);
        case time_state::second1:
            p.state = time_state::second2;
            return two_digit(p, c, 0, 0, nullptr, time_state::second2, true);
        case time_state::second2:
            return two_digit(p, c, 0, 59, &p.fields.tm_sec, time_state::fraction_or_zone, false);
        case time_state::fraction_or_zone:
            // Fraction characters are consumed without being stored and the state stays put, so
            // the result has whole-second resolution.
            if (c == '.' || is_digit(c)) {
                return true;
            }
            if (c == '+' || c == '-') {
                p.zone_given = true;
                p.negative_offset = c == '-';
                p.state = time_state::offset_hour1;
                return true;
            }
            if (c == 'Z' || c == 'z') {
                p.zone_given = true;
                p.state = time_state::finished;
                return true;
            }
            return false;
        case time_state::offset_hour1:
            p.state = time_state::offset_hour2;
            return two_digit(p, c, 0, 0, nullptr, time_state::offset_hour2, true);
        case time_state::offset_hour2: {
            int hours = 0;
            if (!two_digit(p, c, 0, 23, &hours, time_state::offset_minute1, false)) {
                return false;
            }
            p.offset_hours = hours;
            return true;
        }
        case time_state::offset_minute1:
            p.state = time_state::offset_minute2;
            return two_digit(p, c, 0, 0, nullptr, time_state::offset_minute2, true);
        case time_state::offset_minute2: {
            int minutes = 0;
            if (!two_digit(p, c, 0, 59, &minutes, time_state::finished, false)) {
                return false;
            }
            p.offset_minutes = minutes;
            return true;
        }
        case time_state::finished:
            return false;
    }
    return false;
}

}  // namespace

extern "C" {

// The returned address is where the next chained call starts, overwriting the zero. Once the range
// is full that address is last - 1, so a further call has no room left and just rewrites the zero.
char *q8z_strcpy(char *first, const char *last, const char *text) {
    if (first >= last) {
        return first;
    }
    if (text == nullptr) {
        *first = '\0';
        return first;
    }
    const size_t room = static_cast<size_t>(last - first) - 1;
    const size_t n = std::min(std::strlen(text), room);
    std::memcpy(first, text, n);
    first[n] = '\0';
    return first + n;
}

// The address must hold as many bytes as the family needs, since no length is passed; out->size is
// only read and does not report the text length.
int q8z_inet_ntop(int family, const void *address, q8z_blob *out) {
    Q8Z_ENSURE_REF(address);
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(out->data);
    const auto *bytes = static_cast<const uint8_t *>(address);
    switch (family) {
        case AF_INET:
            return ipv4_text(bytes, out);
        case AF_INET6:
            return ipv6_text(bytes, out);
        default:
            Q8Z_BAIL(Q8Z_ERR_INVALID_ARGUMENT);
    }
}

int q8z_asn1_time_to_nano_since_epoch_ticks(const char *asn1_time, uint32_t len, uint64_t *ticks) {
    Q8Z_ENSURE_REF(asn1_time);
    Q8Z_ENSURE_REF(ticks);

    // The present time's offset from UTC and daylight-saving flag.
    const time_t now = time(nullptr);
    struct tm now_local {};
    Q8Z_ENSURE(localtime_r(&now, &now_local) != nullptr, Q8Z_ERR_SAFETY);
    const long present_offset = now_local.tm_gmtoff;
    const int present_isdst = now_local.tm_isdst;

    time_parser parser;
    // A negative flag makes mktime work out whether daylight saving applies on that date and store
    // the answer back, which the correction below reads.
    parser.fields.tm_isdst = -1;
    for (uint32_t i = 0; i < len && parser.state != time_state::finished; ++i) {
        Q8Z_ENSURE(feed(parser, asn1_time[i]), Q8Z_ERR_INVALID_ARGUMENT);
    }
    // The text may end after the seconds or fraction, or after a complete zone. 202401011200 stops
    // at second1 and is refused, as is an offset without its minutes.
    Q8Z_ENSURE(parser.state == time_state::fraction_or_zone || parser.state == time_state::finished,
               Q8Z_ERR_INVALID_ARGUMENT);

    const time_t seconds = mktime(&parser.fields);
    // mktime signals failure with -1, so this refuses both that and local readings before the
    // epoch.
    Q8Z_ENSURE(seconds >= 0, Q8Z_ERR_SAFETY);

    long offset = parser.offset_hours * 3600 + parser.offset_minutes * 60;
    if (parser.negative_offset) {
        offset = -offset;
    }
    long adjust = offset;
    if (parser.zone_given) {
        // mktime used the local offset of the parsed date, which is taken as the present offset
        // plus an hour's shift if the daylight-saving flags differ. With a present offset of 7200
        // in summer and a winter time ending in Z, dst_shift is -3600 and adjust is 0 - 7200 +
        // 3600 = -3600, so the subtraction below adds back the hour mktime took off.
        const long dst_shift =
            parser.fields.tm_isdst != present_isdst ? static_cast<long>(parser.fields.tm_isdst - present_isdst) * 3600 : 0;
        adjust = offset - present_offset - dst_shift;
    }
    // Keeps the difference from going negative, which would wrap to a huge value in the unsigned
    // conversion.
    Q8Z_ENSURE(static_cast<long long>(seconds) >= adjust, Q8Z_ERR_SAFETY);
    const auto total = static_cast<uint64_t>(static_cast<long long>(seconds) - adjust);
    // The largest total that fits is 18446744073 seconds, in the year 2554.
    Q8Z_ENSURE(total <= UINT64_MAX / 1000000000ULL, Q8Z_ERR_INTEGER_OVERFLOW);
    *ticks = total * 1000000000ULL;
    return 0;
}

}  // extern "C"
