// Date texts of the plain ISO shapes ("2021-01-05", "2021-01-05 12:34",
// "2021-01-05T12:34:56"), read natively; `parse_zoned` also reads a fraction
// of a second (".f" to ".fffffffff") and a UTC offset ("Z", "+02:00").
// pandas reads a column of such texts with the one format it infers from the
// first text, so a column whose texts all have the first text's shape, with
// valid fields, gets the same instants here. Anything else is refused, and
// the caller takes pandas' own road.
// The calendar of an instant (from_nanos) serves datetime64 values and
// datetime objects the same way.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kx::iso_dates {

// A date and wall-clock time, with its day count since 1970-01-01.
struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t days = 0;
};

// The layout of a text: the length of its date and clock (10, 16 or 19), the
// character between date and time (0 for a date alone), and whether a
// fraction of a second and a UTC offset follow. Zero length: not fixed yet.
struct Shape {
    Py_ssize_t length = 0;
    char sep = 0;
    bool fraction = false, zoned = false;
};

// What follows the clock in a text of parse_zoned.
struct Suffix {
    int32_t nanosecond = 0;
    int32_t offset_seconds = 0;  // east of UTC
};

constexpr int64_t kNanosPerSecond = 1'000'000'000;

inline bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

inline int month_days(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date.
constexpr int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// January 1st of each year around the nanosecond range (1677 to 2262),
// looked up by the fields that need it per date; the formula elsewhere.
struct YearStarts {
    static constexpr int kFirst = 1600, kLast = 2400;
    int32_t days[kLast - kFirst + 1];
};

inline constexpr YearStarts kYearStarts = [] {
    YearStarts t{};
    for (int y = YearStarts::kFirst; y <= YearStarts::kLast; ++y)
        t.days[y - YearStarts::kFirst] = static_cast<int32_t>(days_from_civil(y, 1, 1));
    return t;
}();

inline int64_t year_start(int y) {
    if (y < YearStarts::kFirst || y > YearStarts::kLast) return days_from_civil(y, 1, 1);
    return kYearStarts.days[y - YearStarts::kFirst];
}

// days_from_civil of a valid date, by year_start.
inline int64_t days_of_date(int y, int m, int d) {
    static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    return year_start(y) + kBefore[m - 1] + (m > 2 && leap(y)) + d - 1;
}

// The proleptic Gregorian date of a day count since 1970-01-01 (the inverse
// of days_from_civil).
inline void civil_from_days(int64_t z, int &y, int &m, int &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// The date and clock of an instant in nanoseconds since the epoch. Floored,
// as pandas reads fields: half a second before 1970 is 1969-12-31 23:59:59.
inline Civil from_nanos(int64_t ns) {
    constexpr int64_t kDay = 86400 * kNanosPerSecond;
    int64_t days = ns / kDay, rem = ns % kDay;
    if (rem < 0) rem += kDay, --days;
    Civil c;
    c.days = days;
    civil_from_days(days, c.year, c.month, c.day);
    const int secs = static_cast<int>(rem / kNanosPerSecond);
    c.hour = secs / 3600;
    c.minute = secs / 60 % 60;
    c.second = secs % 60;
    return c;
}

inline int digits2(const char *p) {
    const unsigned a = static_cast<unsigned char>(p[0]) - '0', b = static_cast<unsigned char>(p[1]) - '0';
    return a > 9 || b > 9 ? -1 : static_cast<int>(a * 10 + b);
}

// The date and clock of the first shape.length characters of p (n long).
inline bool read_clock(const char *p, Py_ssize_t n, const Shape &shape, Civil &c) {
    if (n < shape.length || p[4] != '-' || p[7] != '-') return false;
    const int y1 = digits2(p), y2 = digits2(p + 2);
    if (y1 < 0 || y2 < 0) return false;
    c.year = y1 * 100 + y2;
    c.month = digits2(p + 5);
    c.day = digits2(p + 8);
    if (c.year < 1678 || c.year > 2261 || c.month < 1 || c.month > 12 || c.day < 1 ||
        c.day > month_days(c.year, c.month))
        return false;
    c.hour = c.minute = c.second = 0;
    if (shape.length > 10) {
        if (p[10] != shape.sep || p[13] != ':') return false;
        c.hour = digits2(p + 11);
        c.minute = digits2(p + 14);
        if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59) return false;
        if (shape.length == 19) {
            if (p[16] != ':') return false;
            c.second = digits2(p + 17);
            if (c.second < 0 || c.second > 59) return false;
        }
    }
    c.days = days_of_date(c.year, c.month, c.day);
    return true;
}

// The ASCII text of an exact str, or null.
inline const char *ascii(PyObject *o, Py_ssize_t &n) {
    if (!PyUnicode_CheckExact(o) || !PyUnicode_IS_READY(o) || !PyUnicode_IS_ASCII(o)) return nullptr;
    n = PyUnicode_GET_LENGTH(o);
    return reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(o));
}

// Reads one exact str of `shape` into `c`; the first text read fixes the
// shape. Years are kept to 1678..2261, well inside the nanosecond range (an
// offset of parse_zoned moves the instant by less than a day).
inline bool parse(PyObject *o, Shape &shape, Civil &c) {
    Py_ssize_t n;
    const char *p = ascii(o, n);
    if (!p) return false;
    if (shape.length == 0) {
        if (n != 10 && n != 16 && n != 19) return false;
        shape.length = n;
        shape.sep = n == 10 ? 0 : p[10];
        if (n != 10 && shape.sep != ' ' && shape.sep != 'T') return false;
    }
    if (shape.fraction || shape.zoned) return false;
    return n == shape.length && read_clock(p, n, shape, c);
}

// The shape of a first text for parse_zoned: a fraction only after seconds,
// an offset only after a clock (pandas refuses one after a date alone).
inline bool first_shape(const char *p, Py_ssize_t n, Shape &shape) {
    if (n < 10) return false;
    shape.length = 10;
    if (n > 10) {
        shape.sep = p[10];
        if ((shape.sep != ' ' && shape.sep != 'T') || n < 16) return false;
        shape.length = n > 16 && p[16] == ':' ? 19 : 16;
    }
    Py_ssize_t at = shape.length;
    if (at == 19 && at < n && p[at] == '.') {
        shape.fraction = true;
        while (++at < n && p[at] >= '0' && p[at] <= '9') {
        }
    }
    shape.zoned = at < n;
    return !shape.zoned || shape.length > 10;
}

// Like parse, texts that may go on with ".f" to ".fffffffff" after seconds
// and then "Z" or "+HH:MM"/"-HH:MM": each text has the first one's shape,
// with any number of fraction digits (one to nine) and any offset.
inline bool parse_zoned(PyObject *o, Shape &shape, Civil &c, Suffix &s) {
    Py_ssize_t n;
    const char *p = ascii(o, n);
    if (!p) return false;
    if (shape.length == 0 && !first_shape(p, n, shape)) return false;
    if (!read_clock(p, n, shape, c)) return false;
    Py_ssize_t at = shape.length;
    s.nanosecond = 0;
    if (shape.fraction) {
        if (at == n || p[at] != '.') return false;
        int digits = 0;
        while (++at < n && p[at] >= '0' && p[at] <= '9') {
            if (++digits > 9) return false;
            s.nanosecond = s.nanosecond * 10 + (p[at] - '0');
        }
        if (digits == 0) return false;
        for (; digits < 9; ++digits) s.nanosecond *= 10;
    }
    s.offset_seconds = 0;
    if (shape.zoned) {
        if (at == n) return false;
        if (p[at] == 'Z') {
            ++at;
        } else {
            if ((p[at] != '+' && p[at] != '-') || n - at < 6 || p[at + 3] != ':') return false;
            const int hh = digits2(p + at + 1), mm = digits2(p + at + 4);
            if (hh < 0 || hh > 23 || mm < 0 || mm > 59) return false;
            s.offset_seconds = (hh * 60 + mm) * 60 * (p[at] == '-' ? -1 : 1);
            at += 6;
        }
    }
    return at == n;
}

// Nanoseconds since 1970-01-01 00:00.
inline int64_t nanos(const Civil &c) {
    return ((c.days * 86400) + c.hour * 3600 + c.minute * 60 + c.second) * kNanosPerSecond;
}

// Monday 0 to Sunday 6.
inline int day_of_week(const Civil &c) {
    return static_cast<int>(((c.days % 7) + 7 + 3) % 7);
}

inline int day_of_year(const Civil &c) {
    return static_cast<int>(c.days - year_start(c.year)) + 1;
}

// ISO 8601 week number: the week of the Thursday of the date's week.
inline int iso_week(const Civil &c) {
    const int64_t thursday = c.days - day_of_week(c) + 3;
    // The Thursday's year is the date's year, or one off at the year's ends.
    int y = c.year;
    int64_t start = year_start(y);
    if (thursday < start)
        start = year_start(--y);
    else if (const int64_t next = year_start(y + 1); thursday >= next)
        start = next;
    return static_cast<int>((thursday - start) / 7) + 1;
}

// Seconds since the epoch as 32-bit floats: the nanoseconds divided by 1e9 in
// float64, then narrowed, as pandas computes total_seconds().astype(float32).
inline float float32_seconds(const Civil &c) {
    return static_cast<float>(static_cast<double>(nanos(c)) / 1e9);
}

}  // namespace kx::iso_dates
