#pragma once
// The icon images of the host programs, by resource number.
#include "platform/shell.h"

#include <cstdint>

// Program icons 2 and 10; "running" 3 and 11; "stopped" 4 and 12.
// Returns the image of the resource, made on first use and kept for the program's life
// (like a shared icon, it is never destroyed); 0 for an unknown resource.
ShellImage icon_load(int32_t resource);
