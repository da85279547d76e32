#pragma once
// An error MemFile for tests: opened empty, freed with its content at the end of the scope.
#include "support/mem.h"

#include <cstdlib>
#include <string>

// The content of a stream as a string.
inline std::string mem_text(const MemFile* f)
{
    return f && f->buffer ? std::string(reinterpret_cast<const char*>(f->buffer), f->size)
                          : std::string();
}

// The content of a stream as a string; the stream is left empty for the next check.
inline std::string mem_take_text(MemFile* f)
{
    std::string s = mem_text(f);
    std::free(f->buffer);
    f->buffer = nullptr;
    f->size = f->position = 0;
    return s;
}

struct ErrorStream : MemGuard {
    ErrorStream() : MemGuard(mem_open(nullptr, "w+b", 0)) {}
    std::string text() const { return mem_text(f); }
    std::string take() { return mem_take_text(f); }
};
