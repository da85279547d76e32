#pragma once
// The tools of the module login: Base64 encoding, the MD5 message digest (RFC 1321), a random
// generator fed by timing jitter, and random bytes from the operating system's cryptographic
// source for values that must be neither predicted nor repeated.
#include <cstddef>
#include <cstdint>

// Base64 (RFC 4648 alphabet, '=' padding) of `length` bytes. `break_text` ("" for none) is
// written before a group whenever 76 characters have been written since the start or the last
// break, so it never stands first or last. Returns a new heap text (free()), null when memory
// runs out; an empty input gives "".
char* base64_encode(const void* bytes, uint32_t length, const char* break_text);

// The 16-byte MD5 digest of `length` bytes, as a new heap array (free()); null when memory runs
// out.
uint8_t* md5_digest(const void* bytes, uint32_t length);

// The processor's cycle counter.
void cpu_timestamp(uint64_t* out);

// Mixes two clock readings taken 5 ms apart into the generator and draws 16 values. Called once
// at start-up, before any thread draws from the generator.
void entropy_stir();

// The next 32-bit value of the process-wide generator. Thread-safe: calls never interleave.
uint32_t entropy_next();

// Ends the generator; there is nothing to release.
void random_shutdown();

// Fills `buffer` with `length` bytes from the cryptographic random source. Returns 1, or 0 when
// the source fails (the buffer's content is then not to be used).
int random_bytes(void* buffer, size_t length);
