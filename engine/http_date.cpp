#include "engine/http_date.h"

#include "engine/http.h"

#include "support/mem.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static_assert(sizeof DAY_NAMES / sizeof *DAY_NAMES == 7);
static_assert(sizeof MONTH_NAMES / sizeof *MONTH_NAMES == 12);

constexpr int64_t SECONDS_PER_DAY = 86400;

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    int64_t year;
    unsigned month; // 1 to 12
    unsigned day;   // 1 to 31
};

// The proleptic Gregorian date of a day counted from 1970-01-01, by whole 400-year eras (each
// 146097 days) that start on 1 March, so that the leap day falls at the end of an era's year.
// Calendar arithmetic of our own keeps the result free of the C library's time zone and locale
// and of the width of its time type.
CivilDate civil_from_days(int64_t days)
{
    const int64_t z = days + 719468; // days since 0000-03-01
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;                                     // 0 to 146096
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // 0 to 399
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // 0 to 365
    const int64_t mp = (5 * doy + 2) / 153;                                    // 0 = March
    CivilDate d;
    d.day = unsigned(doy - (153 * mp + 2) / 5 + 1);
    d.month = unsigned(mp < 10 ? mp + 3 : mp - 9);
    d.year = yoe + era * 400 + (d.month <= 2 ? 1 : 0);
    return d;
}

// Writes `n` (0 to 10^digits - 1) in `digits` decimal digits.
void put_digits(char* at, int64_t n, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = char('0' + n % 10);
        n /= 10;
    }
}

// Writes the date form of the given fields (month 0 to 11, weekday 0 = Sunday, both taken modulo
// their ranges, the full year); a year past four digits makes the text longer, and it is cut.
void format_fields(int64_t weekday, int64_t day, int64_t month, int64_t year, int64_t hour,
                   int64_t minute, int64_t second, char* out)
{
    const char* day_name = DAY_NAMES[((weekday % 7) + 7) % 7];
    const char* month_name = MONTH_NAMES[((month % 12) + 12) % 12];
    // Every field in its width: the form is filled in place (every static answer's
    // Last-Modified date is made here). Anything else goes through the formatter, which widens
    // it.
    auto fits = [](int64_t v, int64_t limit) { return v >= 0 && v < limit; };
    if (fits(day, 100) && fits(year, 10000) && fits(hour, 100) && fits(minute, 100) &&
        fits(second, 100)) {
        memcpy(out, day_name, 3);
        memcpy(out + 3, ", ", 2);
        put_digits(out + 5, day, 2);
        out[7] = ' ';
        memcpy(out + 8, month_name, 3);
        out[11] = ' ';
        put_digits(out + 12, year, 4);
        out[16] = ' ';
        put_digits(out + 17, hour, 2);
        out[19] = ':';
        put_digits(out + 20, minute, 2);
        out[22] = ':';
        put_digits(out + 23, second, 2);
        memcpy(out + 25, " GMT", 4);
        out[HTTP_DATE_LENGTH] = 0;
        return;
    }
    char text[128];
    snprintf(text, sizeof text, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", day_name,
             static_cast<long long>(day), month_name, static_cast<long long>(year),
             static_cast<long long>(hour), static_cast<long long>(minute),
             static_cast<long long>(second));
    memcpy(out, text, HTTP_DATE_LENGTH);
    out[HTTP_DATE_LENGTH] = 0;
}

} // namespace

void http_date_format(int64_t seconds, char* out)
{
    // Day and second of the day without a product that could overflow at the ends of the range.
    int64_t in_day = seconds % SECONDS_PER_DAY;
    int64_t days = seconds / SECONDS_PER_DAY;
    if (in_day < 0) {
        in_day += SECONDS_PER_DAY;
        --days;
    }
    const CivilDate d = civil_from_days(days);
    format_fields(days % 7 + 4, d.day, d.month - 1, d.year, in_day / 3600, in_day / 60 % 60,
                  in_day % 60, out); // 1970-01-01 was a Thursday
}

void http_format_date(const struct tm& t, char* out)
{
    format_fields(t.tm_wday, t.tm_mday, t.tm_mon, int64_t(t.tm_year) + 1900, t.tm_hour, t.tm_min,
                  t.tm_sec, out);
}

const char* http_date_now()
{
    // One cache per thread: the pollers of every binding call this for each answer, and a
    // thread of its own needs neither a lock nor an atomic to keep its text whole.
    thread_local int64_t cached_second = INT64_MIN;
    thread_local char cached[HTTP_DATE_LENGTH + 1];
    const int64_t now = int64_t(time(nullptr));
    if (now != cached_second) {
        http_date_format(now, cached);
        cached_second = now;
    }
    return cached;
}

int http_date_header(MemFile* f)
{
    char line[6 + HTTP_DATE_LENGTH + 2];
    memcpy(line, "Date: ", 6);
    memcpy(line + 6, http_date_now(), HTTP_DATE_LENGTH);
    memcpy(line + 6 + HTTP_DATE_LENGTH, "\r\n", 2);
    return mem_write(line, sizeof line, 1, f) == 1 ? 1 : 0;
}
