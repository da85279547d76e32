// Times the pattern matcher on hostile subjects and url_parse on Referer-like values, and checks
// the speed goals: hostile input of any length ends within milliseconds.
//   build/bench/regex_bench
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "support/regex.h"
#include "support/url.h"

namespace {

// Raised by measure for each missed goal and read at the end of main, so one slow case fails the
// run without skipping later ones.
int failures = 0;

// Runs `work` `rounds` times and compares the mean with the goal; `rounds` must not be 0, since it
// is the divisor.
template <typename F>
void measure(const char* name, int rounds, uint64_t goal_ms, F&& work)
{
    uint64_t start = clock_ms();
    for (int i = 0; i < rounds; ++i)
        work();
    // Integer division drops the fraction: 254 ms over 5 rounds counts as 50 and still meets a
    // goal of 50.
    uint64_t each = (clock_ms() - start) / uint64_t(rounds);
    bool ok = each <= goal_ms;
    failures += ok ? 0 : 1;
    printf("%-44s %6llu ms each (goal %llu ms) %s\n", name, static_cast<unsigned long long>(each),
           static_cast<unsigned long long>(goal_ms), ok ? "ok" : "MISSED");
}

void match(const char* pattern, const std::string& subject)
{
    regex_match_free(regex_match(pattern, 0, subject.data(), uint32_t(subject.size())));
}

void parse(const std::string& text)
{
    url_parts_free(url_parse(text.c_str()));
}

} // namespace

int main()
{
    std::string as(60000, 'a');
    // The subject holds no 'b', so the match must fail, which takes exponential time in a matcher
    // that naively backtracks through nested repeats.
    measure("(a*)*b on 60000 bytes", 5, 50, [&] { match("(a*)*b", as); });
    measure("(a|aa)*c on 60000 bytes", 5, 50, [&] { match("(a|aa)*c", as); });
    measure("^(a+a+)+$ on 60000 bytes", 5, 50, [&] { match("^(a+a+)+$", as + "!"); });

    std::string megabyte = "http://";
    while (megabyte.size() < (1u << 20))
        megabyte += "a.";
    measure("url_parse, 1 MB of host labels", 20, 5, [&] { parse(megabyte + "!"); });
    measure("url_parse, 60000-byte host then '!'", 20, 20, [&] { parse("http://" + as + "!"); });
    std::string labels = "http://";
    while (labels.size() < 60000)
        labels += "a.b-";
    measure("url_parse, 60000 bytes of labels then '?'", 20, 20, [&] { parse(labels + "?"); });
    // One round is 1000 parses, so the 20 ms goal allows 20 microseconds per URL.
    measure("url_parse x1000, ordinary Referer", 20, 20, [] {
        for (int i = 0; i < 1000; ++i)
            parse("http://www.example.com/docs/guide/page.html?lang=en");
    });
    return failures == 0 ? 0 : 1;
}
