#pragma once
// Dates in the HTTP date form, "Sun, 06 Nov 1994 08:49:37 GMT" (always 29 characters, UTC,
// English day and month names whatever the locale), and the current date for the Date header of
// every answer, formatted at most once per second on each thread.
#include <cstddef>
#include <cstdint>

struct MemFile;

constexpr size_t HTTP_DATE_LENGTH = 29;

// Writes the date of `seconds` since 1970-01-01 00:00:00 UTC into `out` (at least 30 bytes,
// NUL-terminated). Years outside 0 to 9999 do not fit the form; the text is then cut at 29
// characters.
void http_date_format(int64_t seconds, char* out);

// The date of the current second. The text belongs to the calling thread and stays valid until
// the thread's next call; it is made again only when the second has changed since that call.
const char* http_date_now();

// Appends "Date: <the current date>\r\n" to `f`. 1, or 0 when the stream cannot grow.
int http_date_header(MemFile* f);
