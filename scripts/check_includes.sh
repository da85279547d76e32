#!/usr/bin/env bash
# Only platform/ knows the operating system: fails when a source outside it (support/, engine/,
# hosts/, modules/) includes a header that is neither the project's own, a C or C++ standard
# header, nor one of the libraries the system is built on (OpenSSL, the ODBC headers).
# tests/, bench/ and peer/ drive real processes and sockets and may use the system directly.
set -euo pipefail
cd "$(dirname "$0")/.."
std='algorithm|any|array|atomic|barrier|bit|bitset|charconv|chrono|codecvt|compare|complex|concepts'
std+='|condition_variable|coroutine|deque|exception|execution|expected|filesystem|format|forward_list'
std+='|fstream|functional|future|initializer_list|iomanip|ios|iosfwd|iostream|istream|iterator|latch'
std+='|limits|list|locale|map|memory|memory_resource|mutex|new|numbers|numeric|optional|ostream|queue'
std+='|random|ranges|ratio|regex|scoped_allocator|semaphore|set|shared_mutex|source_location|span'
std+='|sstream|stack|stdexcept|stop_token|streambuf|string|string_view|syncstream|system_error|thread'
std+='|tuple|type_traits|typeindex|typeinfo|unordered_map|unordered_set|utility|valarray|variant|vector|version'
cstd='assert|complex|ctype|errno|fenv|float|inttypes|iso646|limits|locale|math|setjmp|signal|stdalign'
cstd+='|stdarg|stdatomic|stdbool|stddef|stdint|stdio|stdlib|string|tgmath|time|uchar|wchar|wctype'
libs='openssl/[a-z0-9_]+\.h|sql\.h|sqlext\.h|sqltypes\.h|sqlucode\.h'
allowed="^<(($std)|c($cstd)|($cstd)\\.h|$libs)>\$"
status=0
while IFS=: read -r file line text; do
    header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*(<[^>]*>).*/\1/' <<<"$text")
    if ! grep -Eq "$allowed" <<<"$header"; then
        echo "$file:$line: $header: a system header outside platform/ (move the call into platform/)"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' --include='*.cpp' --include='*.h' \
             --include='*.c' --include='*.hpp' support engine hosts modules 2>/dev/null || true)
# A quoted include names a file of the project (from the top folder or beside the includer).
while IFS=: read -r file line text; do
    name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    if [ ! -f "$name" ] && [ ! -f "$(dirname "$file")/$name" ]; then
        echo "$file:$line: \"$name\": not a file of the project"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.cpp' --include='*.h' \
             --include='*.c' --include='*.hpp' support engine hosts modules 2>/dev/null || true)
exit $status
