#pragma once
// The CFML runner: every request runs the one configured CFML interpreter, which learns the
// template to run from "template=" at the end of its QUERY_STRING. Process handling, output relay,
// time limits and ends are those of the CGI runner.
#include "modules/cgi/cgi.h"

#include <string>

// The CFML runner's state that the transaction hooks use.
struct CfmlRunner {
    CgiRunner cgi;        // timeout, folder, PATH and messages for the shared process handling
    const char* program;  // CFExec
};

// The interpreter's QUERY_STRING: the client's query (raw, as the server sent it decoded) without
// its pairs named "template" (any case, after decoding), then '&' when anything is left, then
// "template=" and the URL-encoded script name.
std::string cfml_query_string(const std::string& query, const std::string& script_name);

// A request's variable line with the QUERY_STRING pair's value replaced by cfml_query_string of
// QUERY_STRING and SCRIPT_NAME (a missing QUERY_STRING is added at the end; a missing SCRIPT_NAME
// counts as empty). Every other pair stays as it was sent.
std::string cfml_variables(const char* variables);

// The start of a transaction: the type line is dropped, the interpreter is started with the
// request's environment (QUERY_STRING as above) in DOCUMENT_ROOT, without arguments.
void* cfml_start(void* runner, const char* id, MemFile* reply);
