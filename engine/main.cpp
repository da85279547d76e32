// The main routine of the server core library program: parses the command line, settles the
// configuration file's path, prints the parsed configuration ("-dumpconfig") or runs the server
// until it has shut down, and ends its own thread.
#include "engine/banner.h"
#include "engine/context.h"
#include "engine/controller.h"
#include "platform/clock.h"
#include "support/config.h"
#include "support/digest.h"
#include "support/execdll.h"
#include "support/mem.h"
#include "support/options.h"
#include "support/socket.h"
#include "support/sql.h"
#include "support/ssl.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Ends with its own newline, so callers print it as is, through "%s" rather than as the format.
const char* const SEPARATOR = "----------------------------------------\n";

void engine_banner(ExecDLLStruct* run)
{
    _DLLfprintf(run, "stdout", "Starting the Zarnevo Web Server...\n\n");
    _DLLfprintf(run, "stdout", "%s", SEPARATOR);
    _DLLfprintf(run, "stdout", "Support/Contact Information...\n%s\n", ENGINE_SUPPORT_TEXT);
    _DLLfprintf(run, "stdout", "%s", SEPARATOR);
    // The remainder keeps the index inside the list: with 10 tips, a rand() of 27 picks index 7.
    // The list must not be empty, or the remainder divides by zero. The pick varies between runs
    // because engine_run_server calls srand first.
    _DLLfprintf(run, "stdout", "Tip of the Day...\n  Did you know that:\n\n%s\n\n",
                ENGINE_TIPS[size_t(rand()) % ENGINE_TIPS.size()]);
    _DLLfprintf(run, "stdout", "%s", SEPARATOR);
}

// Brings the shared services up, blocks in configuration_controller, then takes them down in
// reverse order. The host info and the SQL handle sit in the context, so they must outlast the
// controller.
void engine_run_server(ExecDLLStruct* run, EngineContext* context)
{
    srand(unsigned(time(nullptr)));
    entropy_stir();
    engine_banner(run);
    if (!sockets_startup(nullptr)) {
        _DLLfprintf(run, "stdout", "Fatal Error:  The socket layer could not be started.\n");
        return;
    }
    ssl_startup();
    context->host_info = host_info_local(nullptr);
    context->odbc = sql_startup(nullptr);
    configuration_controller(context);
    sql_shutdown(nullptr, context->odbc);
    // Cleared because engine_main still passes the context to engine_context_free afterwards.
    context->odbc = nullptr;
    host_info_free(context->host_info);
    context->host_info = nullptr;
    ssl_shutdown();
    sockets_cleanup();
    random_shutdown();
}

} // namespace

// One if/else chain picks a single outcome, and every branch falls through to the same cleanup, so
// a new branch must not return early.
void engine_main(ExecDLLStruct* run)
{
    // Spins until the thread handle has been stored in the record.
    while (!run->thread.load())
        clock_yield();

    OptionTable* table = options_new();
    options_add_standard(table);

    // Both start as null because the usage branch reaches the cleanup without setting either.
    ParsedOptions* parsed = nullptr;
    EngineContext* context = nullptr;
    // Compares two characters only, so "-?x" also shows the usage, but just as the sole argument.
    if (run->argc == 2 && strncmp(run->argv[1], "-?", 2) == 0) {
        MemFile* usage = options_usage(table, run->argv[0], OPTIONS_USAGE_SYNTAX | OPTIONS_USAGE_TABLE);
        if (usage) {
            _DLLfwrite(usage->buffer, 1, usage->size, run, "stdout");
            mem_free(usage);
        }
    } else if (!(parsed = options_parse(table, int(run->argc), run->argv))) {
        _DLLfprintf(run, "stdout",
                    "Fatal Error:  An internal error occurred.  Unable to parse command line.\n");
    } else if (parsed->errors && parsed->errors->size) {
        _DLLfwrite(parsed->errors->buffer, 1, parsed->errors->size, run, "stdout");
    } else if ((context = engine_context_new())) {
        // Server threads print through this pointer, as server_print does.
        context->run = run;
        const char* config = options_get(parsed, "-Config", OPT_VALUE | OPT_OPTIONAL);
        // Joined without a separator, so the folder must end in one: "/srv/" gives
        // "/srv/Zarnevo.cfg".
        std::string path = config ? config : std::string(parsed->program_folder) + "Zarnevo.cfg";
        context->config_path = strdup(path.c_str());
        const char* dump = options_get(parsed, "-dumpconfig", OPT_SWITCH | OPT_OPTIONAL);
        // Null and "-" both count as switched off and start the server.
        if (dump && strcmp(dump, "-") != 0) {
            ConfigSection* tree = config_load(context->config_path, "//");
            if (tree) {
                config_dump(tree);
                fflush(stdout);
                config_free(tree);
            } else {
                _DLLfprintf(run, "stdout", "Error loading configuration file.  Either it does "
                                           "not exist or is not valid.\n");
            }
        } else {
            engine_run_server(run, context);
        }
    }
    engine_context_free(context);
    options_result_free(parsed);
    options_free(table);
    // Comes last, since the output above still goes through run.
    execdll_finish(run);
}
