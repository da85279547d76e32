#pragma once
// The LRWP bridge's controller: reads the "LRWP" settings, starts the local LRWP server, logs in
// to the module server through the module controller engine, and routes every new request to
// the LRWP application registered for its virtual host and folder, or, when none is, answers it
// with the file its PATH_TRANSLATED names (only a regular file inside its DOCUMENT_ROOT).
#include "modules/client/client.h"
#include "modules/lrwp/lrwp.h"

#include <cstdint>
#include <string>

// The settings of the "LRWP" section beyond the common ones.
constexpr uint32_t LRWP_DEFAULT_PORT = 81;

// The application that gets a request for the virtual host and the script name, looked up as
// the controller does (the caller holds applications_lock): for every folder from the script's
// own upwards, the key with the virtual host, then the key without; null when none is
// registered.
LrwpApplication* lrwp_route(LrwpServer* server, const std::string& host,
                            const std::string& script_name);

// The environment block sent to a worker for a variable line's pairs: the last pair of the line
// first, each as its raw name, '=', its decoded value (up to its first NUL) and a NUL byte.
// A new stream, or null when memory runs out.
MemFile* lrwp_environment(const QueryParam* pairs);

// The file answer of a request without an application: the content of the file that
// PATH_TRANSLATED names, when it is a regular file inside DOCUMENT_ROOT after every link is
// resolved. A new stream, or null.
MemFile* lrwp_file_answer(const QueryParam* pairs);

// Runs the bridge with the configuration file at `config_path` until it stops.
void lrwp_controller(const char* config_path);

// The program's entry: options, "-?", "-dumpconfig", or the controller. Returns the exit code.
int lrwp_main(int argc, char** argv);
