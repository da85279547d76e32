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

struct ErrorStream {
    MemFile* f = mem_open(nullptr, "w+b", 0);
    ErrorStream() = default;
    ErrorStream(const ErrorStream&) = delete;
    ErrorStream& operator=(const ErrorStream&) = delete;
    ~ErrorStream()
    {
        std::free(f->buffer);
        mem_close(f);
    }
    std::string text() const { return mem_text(f); }
};
