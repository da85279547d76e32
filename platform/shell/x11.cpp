#include "platform/shell/backend.h"

const ShellBackend* shell_x11_open()
{
    return nullptr;
}
