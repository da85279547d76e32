// ctest-labels: concurrency
// The HTTP date form: fixed times across leap days, century years, the 32-bit time limits and
// every weekday and month; the current date as the Date header line, from several threads.
#include "engine/http_date.h"

#include "support/mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(HttpDate, FixedTimes)
{
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        // Leap days: a century year that is one, a common one, and a century year that is not.
        {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
        {1709164799, "Wed, 28 Feb 2024 23:59:59 GMT"},
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        // Past the signed and the unsigned 32-bit second counts.
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4294967296, "Sun, 07 Feb 2106 06:28:16 GMT"},
        // The ends of the four-digit years.
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
        // Every month, and with them every weekday.
        {1735689600, "Wed, 01 Jan 2025 00:00:00 GMT"},
        {1738368000, "Sat, 01 Feb 2025 00:00:00 GMT"},
        {1740787200, "Sat, 01 Mar 2025 00:00:00 GMT"},
        {1743465600, "Tue, 01 Apr 2025 00:00:00 GMT"},
        {1746057600, "Thu, 01 May 2025 00:00:00 GMT"},
        {1748736000, "Sun, 01 Jun 2025 00:00:00 GMT"},
        {1751328000, "Tue, 01 Jul 2025 00:00:00 GMT"},
        {1754006400, "Fri, 01 Aug 2025 00:00:00 GMT"},
        {1756684800, "Mon, 01 Sep 2025 00:00:00 GMT"},
        {1759276800, "Wed, 01 Oct 2025 00:00:00 GMT"},
        {1761955200, "Sat, 01 Nov 2025 00:00:00 GMT"},
        {1767139200, "Wed, 31 Dec 2025 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        char out[HTTP_DATE_LENGTH + 1];
        memset(out, 'x', sizeof out);
        http_date_format(c.seconds, out);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
}

// Every day from 1900 to 2200 at a time of day that moves, against the C library's own
// calendar in UTC: a fault at any month or year boundary shows here.
TEST(HttpDate, AgreesWithTheCLibraryEveryDayOfThreeCenturies)
{
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t from = -2208988800; // 1900-01-01
    const int64_t to = 7258118400;    // 2200-01-01
    for (int64_t s = from, i = 0; s < to; s += 86400, ++i) {
        int64_t t = s + (i * 3607) % 86400;
        time_t tt = time_t(t);
        struct tm b{};
        ASSERT_NE(gmtime_r(&tt, &b), nullptr);
        char expected[64];
        snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                 days[b.tm_wday], b.tm_mday, months[b.tm_mon], b.tm_year + 1900, b.tm_hour,
                 b.tm_min, b.tm_sec);
        char out[HTTP_DATE_LENGTH + 1];
        http_date_format(t, out);
        ASSERT_STREQ(out, expected) << t;
    }
}

TEST(HttpDate, YearsPastFourDigitsAreCutToTheForm)
{
    char out[HTTP_DATE_LENGTH + 1];
    http_date_format(253402300800, out); // 10000-01-01
    EXPECT_EQ(strlen(out), HTTP_DATE_LENGTH);
    EXPECT_EQ(std::string(out, 16), "Sat, 01 Jan 1000");
    http_date_format(INT64_MAX, out);
    EXPECT_EQ(strlen(out), HTTP_DATE_LENGTH);
    http_date_format(INT64_MIN, out);
    EXPECT_EQ(strlen(out), HTTP_DATE_LENGTH);
}

// The current date, as a header line, from threads that each keep their own cache: every line
// names a second between the test's own readings of the clock before and after.
TEST(HttpDate, HeaderLineCarriesTheCurrentSecondOnEveryThread)
{
    constexpr int threads = 8;
    std::vector<std::string> lines(threads * 50);
    std::vector<int64_t> before(lines.size()), after(lines.size());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                size_t k = size_t(t * 50 + i);
                MemFile* f = mem_open(nullptr, "r+b", 0);
                before[k] = int64_t(time(nullptr));
                ASSERT_EQ(http_date_header(f), 1);
                after[k] = int64_t(time(nullptr));
                lines[k].assign(reinterpret_cast<char*>(f->buffer), f->size);
                mem_free(f);
                if (i % 10 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
            }
        });
    for (std::thread& t : pool)
        t.join();
    for (size_t k = 0; k < lines.size(); ++k) {
        ASSERT_EQ(lines[k].size(), 6 + HTTP_DATE_LENGTH + 2) << lines[k];
        std::vector<std::string> allowed;
        for (int64_t s = before[k]; s <= after[k]; ++s) {
            char d[HTTP_DATE_LENGTH + 1];
            http_date_format(s, d);
            allowed.push_back("Date: " + std::string(d) + "\r\n");
        }
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), lines[k]), allowed.end())
            << lines[k];
    }
}

} // namespace
