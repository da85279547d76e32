#pragma once
// Console keys without waiting. Standard input is put in non-canonical mode without echo while
// keys are read (the terminal's mode is restored by console_keys_end and at process exit); each
// byte is one key. End of input on a standard input that is not a terminal is no key, now or
// later. SIGINT and SIGTERM each count as one key press, so a console program stops on them the
// way it stops on a key.

// Starts key reading: the terminal mode (when standard input is a terminal) and the signal
// handlers. Calling it again does nothing. 1 when keys can be read, 0 when the handlers could
// not be installed.
int console_keys_start();
// Restores the terminal mode and the default handlers of SIGINT and SIGTERM. Safe to call when
// nothing was started.
void console_keys_end();
// The next key press without waiting: a byte value 0..255, 3 for a SIGINT, 15 for a SIGTERM, or
// -1 when there is none. Signals are taken before bytes.
int console_key_poll();
