#pragma once
// What the main routines of the remote module programs share: their command line (the standard
// options, "-?" for the usage, "-Config" for the configuration file and "-dumpconfig" to print
// it), the loading of their configuration file's section, the printing of the common settings and
// the console programs' output and key hooks.
#include "modules/client/controller.h"
#include "support/config.h"

#include <cstddef>
#include <string>

// What a module program's command line asks for.
enum ClientCommand : int {
    CLIENT_COMMAND_DONE = 0,   // answered: the usage, or the configuration (or why it did not load)
    CLIENT_COMMAND_FAILED = 1, // the command line did not parse; why has been printed
    CLIENT_COMMAND_RUN = 2,    // run the module
};

// Parses argv with the standard options, printing through `print`. "-?" as the only argument
// prints the usage; "-dumpconfig" prints the configuration file on the standard output or
// "Error loading configuration file.  Either it does not exist or is not valid.\n". Returns a
// ClientCommand; with CLIENT_COMMAND_RUN, `config_path` is the "-Config" value or
// `default_config` in the program's folder, and `folder` (unless null) that folder (ending in
// '/').
int client_command_line(int argc, char** argv, const char* default_config,
                        const ClientHooks* print, std::string* config_path, std::string* folder);

// Loads the configuration file at `config_path` ("//" comments) and finds its section `name`.
// Returns the tree, which the caller frees with config_free, with `*section` set; a missing
// section prints `missing_warning` and sets it null, so every setting takes its default. Null,
// after "Error loading configuration file.  Remote module exiting.\n", when the file does not
// load.
ConfigSection* client_config_load(const ClientHooks* print, const char* config_path,
                                  const char* name, const char* missing_warning,
                                  const ConfigSection** section);

// Prints the common settings as the console modules show them at start (the password never),
// ending with a blank line.
void client_settings_print(const ClientHooks* print, const ClientSettings* settings);

// The console programs' ClientHooks::write: writes the bytes on the standard output and flushes it.
void client_console_write(void* context, const void* bytes, size_t length);
// The console programs' ClientHooks::key: 1 when a key has been pressed, else 0.
int client_console_key(void* context);
