// The main routine of the CGI runner library program: parses the command line, settles the
// configuration file's path, prints the parsed configuration ("-dumpconfig") or runs the module
// until it stops, and ends its own thread.
#include "modules/cgi/cgi.h"
#include "modules/client/controller.h"
#include "modules/client/program.h"
#include "platform/clock.h"
#include "support/config.h"
#include "support/execdll.h"
#include "support/map.h"
#include "support/mem.h"
#include "support/socket.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void run_write(void* context, const void* bytes, size_t length)
{
    _DLLfwrite(bytes, 1, length, static_cast<ExecDLLStruct*>(context), "stdout");
}

int run_key(void* context)
{
    return execdll_pop_key(static_cast<ExecDLLStruct*>(context)) >= 0 ? 1 : 0;
}

// What the controller's hooks reach: the run structure for output and keys, the runner for the
// transactions, CGIBuffer for the offer.
struct Bound {
    ExecDLLStruct* run;
    CgiRunner* runner;
    uint32_t buffer; // CGIBuffer
};

void bound_write(void* c, const void* bytes, size_t length)
{
    run_write(static_cast<Bound*>(c)->run, bytes, length);
}

int bound_key(void* c)
{
    return run_key(static_cast<Bound*>(c)->run);
}

uint32_t bound_offer(void* c, uint32_t active)
{
    return client_offer_halved(static_cast<Bound*>(c)->buffer, active);
}

void* bound_start(void* c, const char* id, MemFile* reply)
{
    return cgi_start(static_cast<Bound*>(c)->runner, id, reply);
}

int bound_report(void* c, const char* id, void* record, MemFile* out)
{
    return cgi_report(static_cast<Bound*>(c)->runner, id, record, out);
}

int bound_end(void* c, const char* id, void* record)
{
    return cgi_end(static_cast<Bound*>(c)->runner, id, record);
}

void free_text(void* value)
{
    std::free(value);
}

// The first [MimeTypes] section below the CGI section, into a map without case.
StringMap* read_mime_types(const ConfigSection* cgi)
{
    StringMap* map = map_new(free_text, nullptr, nullptr, 0);
    if (!map || !cgi)
        return map;
    const ConfigSection* types = config_find_section(cgi->children, "MimeTypes");
    for (uint32_t i = 0; types && i < types->key_count; ++i) {
        char* value = strdup(types->values[i]);
        if (value)
            map_set(map, types->keys[i], value);
    }
    return map;
}

} // namespace

// Runs the module until it stops; `folder` is the runner's own folder (ending in '/').
void cgi_controller(const char* config_path, const char* folder, ExecDLLStruct* run)
{
    ClientHooks hooks{};
    hooks.context = run;
    hooks.write = run_write;
    hooks.key = run_key;
    client_printf(&hooks, "Initializing Remote Module Controller...\n");

    // Every program gets the runner's PATH first, as it needs it to find what it runs.
    const char* path = process_environment("PATH");
    if (!path) {
        client_printf(&hooks, "Error retrieving PATH environment variable.\n");
        return;
    }
    const ConfigSection* section = nullptr;
    ConfigSection* tree = client_config_load(
        &hooks, config_path, "CGI", "Warning!  Vital configuration file section 'CGI' not found!\n",
        &section);
    if (!tree)
        return;

    ClientSettings settings;
    CgiRunner runner{};
    Bound bound{run, &runner, 0};
    bool ok = client_settings_read(&settings, section, 0) == 1;
    bound.buffer = config_get_number(section, "CGIBuffer", 20, 1, 200);
    runner.timeout = config_get_number(section, "CGITimeout", 30, 1, CGI_INF);
    // CGISyncDir is read and released; nothing uses it.
    std::free(config_get_string(section, "CGISyncDir"));
    runner.mime_types = read_mime_types(section);
    config_free(tree);
    if (!ok || !runner.mime_types) {
        if (ok)
            client_settings_free(&settings);
        map_free(runner.mime_types);
        return;
    }
    runner.path = path;
    runner.folder = folder;
    runner.hooks = &hooks;

    ClientHooks h{};
    h.context = &bound;
    h.write = bound_write;
    h.key = bound_key;
    h.wait_for_server = 1;
    h.short_connect_messages = 0;
    h.offer = bound_offer;
    h.draining_message =
        "Remote Module Controller waiting for CGIs to exit (Press any key to force shutdown)...\n";
    h.start = bound_start;
    h.report = bound_report;
    h.end = bound_end;
    h.discard = cgi_discard;
    client_run(&settings, &h);

    client_settings_free(&settings);
    map_free(runner.mime_types);
}

void cgi_main(ExecDLLStruct* run)
{
    while (!run->thread.load())
        clock_yield();

    ClientHooks print{};
    print.context = run;
    print.write = run_write;
    std::string path, folder;
    if (client_command_line(int(run->argc), run->argv, "cgirunner.cfg", &print, &path, &folder) ==
            CLIENT_COMMAND_RUN &&
        sockets_startup(nullptr)) {
        cgi_controller(path.c_str(), folder.c_str(), run);
        sockets_cleanup();
    }
    execdll_finish(run);
}
