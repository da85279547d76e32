#pragma once
// What the shell's core expects of a backend, and what it offers the backends.
#include "platform/shell.h"

#include <cstdint>
#include <string>
#include <vector>

struct ShellImageData {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> argb; // width x height pixels 0xAARRGGBB, rows top first
};

// A backend's functions. Every function but `process` and `descriptor` may be called from any
// thread of the program that holds the shell open; the x11 backend is only ever driven by the
// thread that opened the shell.
struct ShellBackend {
    const char* name;
    void (*close)();
    // A descriptor that becomes readable when backend events wait, or -1.
    int (*descriptor)();
    // Handles the events that wait, without blocking (called by the opening thread's pump).
    void (*process)();
    // Shows, changes or removes an icon; image is null when the icon has none.
    int (*tray)(ShellTrayOp op, const ShellTrayIcon* icon, const ShellImageData* image);
    int (*menu)(ShellWindow owner, const ShellMenuItem* items, size_t count, int32_t x, int32_t y);
    int (*cursor)(int32_t* x, int32_t* y);
    void (*display)(ShellDisplay* out);
    int (*open_file)(const char* path);
};

// Each returns the backend's table when it could start, else null.
const ShellBackend* shell_x11_open();
const ShellBackend* shell_headless_open();

// Posts the message to every top-level window; returns how many received it.
int shell_post_top_level(uint32_t message, uintptr_t wparam, intptr_t lparam);
// A copy of an image's pixels; 0 for an unknown image.
int shell_image_copy(ShellImage image, ShellImageData* out);
// The visible form of a menu text: '&' marks dropped, "&&" kept as one '&'. *mnemonic receives
// the lower-case mnemonic letter, or 0;
// *mnemonic_at its place in the visible text (npos when none).
std::string shell_menu_text(const char* text, char* mnemonic, size_t* mnemonic_at);
