// The tuple text of a key row, written from the columns' own buffers byte for byte as
// the interpreter prints the tuple of the values that the frame library hands out for
// the row: ints, True/False, the repr of a float, the repr of a str (its choice of
// quotes and escapes), and the reprs of datetime.date, datetime.datetime,
// datetime.timedelta and datetime.time.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "kestrova/md5.hpp"
#include "kestrova/mix.hpp"
#include "kestrova/pool.hpp"

namespace kestrova {
namespace {

constexpr char kHex[] = "0123456789abcdef";

char* write_text(const char* text, char* out) {
    const size_t len = std::strlen(text);
    std::memcpy(out, text, len);
    return out + len;
}

char* write_uint(uint64_t v, char* out) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* write_int(int64_t v, char* out) {
    if (v < 0) {
        *out++ = '-';
        return write_uint(uint64_t{0} - static_cast<uint64_t>(v), out);
    }
    return write_uint(static_cast<uint64_t>(v), out);
}

// ---- float: the shortest text that reads back as the same double, laid out as the
// interpreter lays it out (fixed for decimal exponents -4 .. 15, else d.ddde+XX) ----

char* write_float(double v, char* out) {
    if (std::isnan(v)) return write_text("nan", out);
    if (std::signbit(v)) {
        *out++ = '-';
        v = -v;
    }
    if (std::isinf(v)) return write_text("inf", out);
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // buf holds d[.ddd]e[+-]XX: the significant digits and the decimal exponent.
    char digits[24];
    int n_digits = 0;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[n_digits++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
    const int point = exp10 + 1;  // digits before the decimal point
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            *out++ = '0';
            *out++ = '.';
            for (int i = 0; i < -point; ++i) *out++ = '0';
            std::memcpy(out, digits, n_digits);
            return out + n_digits;
        }
        if (point >= n_digits) {
            std::memcpy(out, digits, n_digits);
            out += n_digits;
            for (int i = n_digits; i < point; ++i) *out++ = '0';
            *out++ = '.';
            *out++ = '0';
            return out;
        }
        std::memcpy(out, digits, point);
        out += point;
        *out++ = '.';
        std::memcpy(out, digits + point, n_digits - point);
        return out + (n_digits - point);
    }
    *out++ = digits[0];
    if (n_digits > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, n_digits - 1);
        out += n_digits - 1;
    }
    *out++ = 'e';
    *out++ = exp10 < 0 ? '-' : '+';
    const int mag = exp10 < 0 ? -exp10 : exp10;
    if (mag < 10) *out++ = '0';
    return write_uint(static_cast<uint64_t>(mag), out);
}

// ---- str: quoted with ' unless the text holds ' and no ", escaping the quote, the
// backslash, \t \n \r, other ASCII controls and every code point that does not print
// ----

// The code point of the UTF-8 sequence at p (the frame library's texts are valid UTF-8)
// and its length in bytes.
inline uint32_t decode_utf8(const unsigned char* p, int& len) {
    const unsigned char c = p[0];
    if (c < 0xe0) {
        len = 2;
        return (uint32_t{c & 0x1fu} << 6) | (p[1] & 0x3fu);
    }
    if (c < 0xf0) {
        len = 3;
        return (uint32_t{c & 0x0fu} << 12) | (uint32_t{p[1] & 0x3fu} << 6) | (p[2] & 0x3fu);
    }
    len = 4;
    return (uint32_t{c & 0x07u} << 18) | (uint32_t{p[1] & 0x3fu} << 12) | (uint32_t{p[2] & 0x3fu} << 6) |
           (p[3] & 0x3fu);
}

char* write_hex_escape(uint32_t cp, char* out) {
    int digits;
    *out++ = '\\';
    if (cp <= 0xff) {
        *out++ = 'x';
        digits = 2;
    } else if (cp <= 0xffff) {
        *out++ = 'u';
        digits = 4;
    } else {
        *out++ = 'U';
        digits = 8;
    }
    for (int d = digits - 1; d >= 0; --d) *out++ = kHex[(cp >> (4 * d)) & 0xf];
    return out;
}

char* write_str(const char* text, size_t len, IsPrintable is_printable, char* out) {
    // (an empty text may come without bytes: memchr is not asked about it)
    const bool has_single = len > 0 && std::memchr(text, '\'', len) != nullptr;
    const char quote = has_single && std::memchr(text, '"', len) == nullptr ? '"' : '\'';
    *out++ = quote;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + len;
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            if (c == static_cast<unsigned char>(quote) || c == '\\') {
                *out++ = '\\';
                *out++ = static_cast<char>(c);
            } else if (c == '\t') {
                *out++ = '\\';
                *out++ = 't';
            } else if (c == '\n') {
                *out++ = '\\';
                *out++ = 'n';
            } else if (c == '\r') {
                *out++ = '\\';
                *out++ = 'r';
            } else if (c < ' ' || c == 0x7f) {
                out = write_hex_escape(c, out);
            } else {
                *out++ = static_cast<char>(c);
            }
            continue;
        }
        int n = 0;
        const uint32_t cp = decode_utf8(p, n);
        if (is_printable(cp)) {
            std::memcpy(out, p, static_cast<size_t>(n));
            out += n;
        } else {
            out = write_hex_escape(cp, out);
        }
        p += n;
    }
    *out++ = quote;
    return out;
}

// ---- the datetime module's objects ----

// Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr int64_t kUsPerDay = int64_t{86400} * 1000000;
// Days from 1970-01-01 to 0001-01-01 and to 9999-12-31: the dates the interpreter holds.
constexpr int64_t kFirstDay = -719162, kLastDay = 2932896;
// The days a timedelta may hold.
constexpr int64_t kMostDays = 999999999;

char* write_sep(char* out) {
    *out++ = ',';
    *out++ = ' ';
    return out;
}

char* write_ymd(int64_t days, char* out) {
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    out = write_int(y, out);
    out = write_uint(m, write_sep(out));
    return write_uint(d, write_sep(out));
}

// ", h, m[, s[, us]]" as the datetime and time reprs end: seconds only when seconds or
// microseconds are not zero, microseconds only when not zero.
char* write_clock(int64_t us_of_day, bool leading_sep, char* out) {
    const int64_t us = us_of_day % 1000000, secs = us_of_day / 1000000;
    if (leading_sep) out = write_sep(out);
    out = write_uint(static_cast<uint64_t>(secs / 3600), out);
    out = write_uint(static_cast<uint64_t>(secs / 60 % 60), write_sep(out));
    if (us != 0 || secs % 60 != 0) out = write_uint(static_cast<uint64_t>(secs % 60), write_sep(out));
    if (us != 0) out = write_uint(static_cast<uint64_t>(us), write_sep(out));
    return out;
}

// The microseconds the frame library hands out for a datetime value (floored) and a
// duration value (truncated towards zero).
inline int64_t datetime_us(const KeyColumn& col, int64_t v) { return floor_div(v, col.per_us) * col.us_per; }
inline int64_t duration_us(const KeyColumn& col, int64_t v) { return v / col.per_us * col.us_per; }

char* write_timedelta(int64_t us, char* out) {
    out = write_text("datetime.timedelta(", out);
    const int64_t days = floor_div(us, kUsPerDay), rest = us - days * kUsPerDay;
    const int64_t secs = rest / 1000000, micro = rest % 1000000;
    bool any = false;
    if (days != 0) {
        out = write_int(days, write_text("days=", out));
        any = true;
    }
    if (secs != 0) {
        if (any) out = write_sep(out);
        out = write_int(secs, write_text("seconds=", out));
        any = true;
    }
    if (micro != 0) {
        if (any) out = write_sep(out);
        out = write_int(micro, write_text("microseconds=", out));
        any = true;
    }
    if (!any) *out++ = '0';
    *out++ = ')';
    return out;
}

}  // namespace

char* write_key_value(const KeyColumn& col, int64_t row, char* out) {
    const uint64_t bits = col.bits(row);
    const int64_t v = static_cast<int64_t>(bits);
    switch (col.kind) {
        case KeyKind::Int:
            return col.is_signed && v < 0 ? write_int(v, out) : write_uint(bits, out);
        case KeyKind::Bool:
            return write_text(bits != 0 ? "True" : "False", out);
        case KeyKind::Float: {
            double x;
            std::memcpy(&x, &bits, sizeof x);
            return write_float(x, out);
        }
        case KeyKind::Text: {
            const int64_t at = col.offsets[row];
            return write_str(col.chars + at, static_cast<size_t>(col.offsets[row + 1] - at), col.is_printable, out);
        }
        case KeyKind::Date:
            out = write_ymd(v, write_text("datetime.date(", out));
            *out++ = ')';
            return out;
        case KeyKind::Datetime: {
            const int64_t us = datetime_us(col, v), days = floor_div(us, kUsPerDay);
            out = write_ymd(days, write_text("datetime.datetime(", out));
            out = write_clock(us - days * kUsPerDay, true, out);
            *out++ = ')';
            return out;
        }
        case KeyKind::Duration:
            return write_timedelta(duration_us(col, v), out);
        case KeyKind::Time:
            out = write_clock(v / 1000, false, write_text("datetime.time(", out));
            *out++ = ')';
            return out;
    }
    return out;
}

size_t key_value_capacity(const KeyColumn& col) {
    switch (col.kind) {
        case KeyKind::Int:
        case KeyKind::Bool:
            return 20;
        case KeyKind::Float:
            return 32;
        case KeyKind::Text:
            // \xhh for a byte at most, and the quotes
            return 4 * static_cast<size_t>(col.max_len) + 2;
        default:
            return 80;
    }
}

int64_t text_key_images(const int64_t* offsets, const char* chars, int64_t n_rows, uint64_t* out) {
    std::atomic<int64_t> longest{0};
    parallel_for(0, n_rows, [&](int64_t lo, int64_t hi) {
        int64_t most = 0;
        for (int64_t i = lo; i < hi; ++i) {
            const char* p = chars + offsets[i];
            const int64_t len = offsets[i + 1] - offsets[i];
            most = len > most ? len : most;
            out[i] = hash_bytes(p, len, 0x51ed270b27b1f3a5ULL);
        }
        int64_t seen = longest.load(std::memory_order_relaxed);
        while (most > seen && !longest.compare_exchange_weak(seen, most, std::memory_order_relaxed)) {
        }
    }, 1 << 14);
    return longest.load();
}

bool temporal_values_printable(const KeyColumn& col, int64_t n_rows) {
    std::atomic<bool> ok{true};
    parallel_for(0, n_rows, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi && ok.load(std::memory_order_relaxed); ++i) {
            if (col.nulls != nullptr && col.nulls[i] != 0) continue;
            const int64_t v = static_cast<int64_t>(col.bits(i));
            bool good = true;
            switch (col.kind) {
                case KeyKind::Date:
                    good = v >= kFirstDay && v <= kLastDay;
                    break;
                case KeyKind::Datetime:
                case KeyKind::Duration: {
                    const int64_t limit = std::numeric_limits<int64_t>::max() / col.us_per;
                    if (v / col.per_us > limit || v / col.per_us < -limit) {
                        good = false;
                        break;
                    }
                    const int64_t us = col.kind == KeyKind::Datetime ? datetime_us(col, v) : duration_us(col, v);
                    const int64_t days = floor_div(us, kUsPerDay);
                    good = col.kind == KeyKind::Datetime ? days >= kFirstDay && days <= kLastDay
                                                         : days >= -kMostDays && days <= kMostDays;
                    break;
                }
                case KeyKind::Time:
                    good = v >= 0 && v < kUsPerDay * 1000;
                    break;
                default:
                    break;
            }
            if (!good) ok.store(false, std::memory_order_relaxed);
        }
    }, 1 << 14);
    return ok.load();
}

}  // namespace kestrova
