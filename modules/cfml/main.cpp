// The CFML runner console program: parses the command line, settles the configuration file's
// path, prints the parsed configuration ("-dumpconfig") or runs the module until a key stops it.
#include "modules/cfml/cfml.h"
#include "modules/client/controller.h"
#include "modules/client/program.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/config.h"
#include "support/mem.h"
#include "support/socket.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The context behind the hooks' void pointer. It lives on cfml_controller's stack, so the hooks
// may use it only while client_run is running.
struct Bound {
    CfmlRunner* runner;
    uint32_t buffer; // CFBuffer
};

uint32_t bound_offer(void* c, uint32_t active)
{
    return client_offer_halved(static_cast<Bound*>(c)->buffer, active);
}

void* bound_start(void* c, const char* id, MemFile* reply)
{
    return cfml_start(static_cast<Bound*>(c)->runner, id, reply);
}

// Passes on the embedded CgiRunner, as reporting and ending are the CGI runner's own; only the
// start is specific to CFML.
int bound_report(void* c, const char* id, void* record, MemFile* out)
{
    return cgi_report(&static_cast<Bound*>(c)->runner->cgi, id, record, out);
}

int bound_end(void* c, const char* id, void* record)
{
    return cgi_end(&static_cast<Bound*>(c)->runner->cgi, id, record);
}

void write_stream(MemFile* m)
{
    if (m && m->size)
        client_console_write(nullptr, m->buffer, m->size);
}

} // namespace

// Runs the module with the configuration at `config_path`; `folder` is the program's own folder
// (ending in '/').
void cfml_controller(const char* config_path, const char* folder)
{
    // These hooks serve for printing only and exist before the configuration is loaded, so that
    // its warnings can be shown. The set that drives client_run is built separately below.
    ClientHooks hooks{};
    hooks.write = client_console_write;
    hooks.key = client_console_key;
    client_printf(&hooks, "Initializing Remote Module Controller...\n");
    const ConfigSection* section = nullptr;
    ConfigSection* tree = client_config_load(
        &hooks, config_path, "CFML",
        "Warning!  Vital configuration file section \"CFML\" not found!\n", &section);
    if (!tree)
        return;

    ClientSettings settings;
    CfmlRunner runner{};
    Bound bound{&runner, 0};
    // A failed read is remembered instead of returned on, so the tree and the two strings below
    // are released on every path.
    bool ok = client_settings_read(&settings, section, 1) == 1;
    bound.buffer = config_get_number(section, "CFBuffer", 20, 1, 200);
    runner.cgi.timeout = config_get_number(section, "CFTimeout", 30, 1, CGI_INF);
    char* sync_dir = config_get_string(section, "CFSyncDir");
    char* program = config_get_string(section, "CFExec");
    // The section belongs to the tree and must not be used from here on; sync_dir and program are
    // separate allocations, freed at the end.
    config_free(tree);
    if (ok && sync_dir && program) {
        client_settings_print(&hooks, &settings);
        client_printf(&hooks, "CFBuffer:       %u\n", unsigned(bound.buffer));
        client_printf(&hooks, "CFTimeout:      %u\n", unsigned(runner.cgi.timeout));
        client_printf(&hooks, "CFSyncDir:      %s\n", sync_dir);
        client_printf(&hooks, "CFExec:         %s\n", program);

        // The interpreter gets the runner's PATH first, as a CGI program does.
        const char* path = process_environment("PATH");
        // The runner borrows path, folder and program, so program is freed only after client_run
        // has returned.
        runner.cgi.path = path ? path : "/usr/bin:/bin";
        runner.cgi.folder = folder;
        runner.cgi.hooks = &hooks;
        runner.program = program;

        ClientHooks h{};
        h.context = &bound;
        h.write = client_console_write;
        h.key = client_console_key;
        h.wait_for_server = 0;
        h.short_connect_messages = 1;
        h.offer = bound_offer;
        h.draining_message = "Remote Module Controller waiting for CFML scripts to exit (Press any "
                             "key to force shutdown)...\n";
        h.start = bound_start;
        h.report = bound_report;
        h.end = bound_end;
        // The discard hook gets the record alone, without the context, so it needs no bound
        // wrapper.
        h.discard = cgi_discard;
        client_run(&settings, &h);
    }
    // The settings are released only when reading them succeeded.
    if (ok)
        client_settings_free(&settings);
    std::free(sync_dir);
    std::free(program);
}

int cfml_main(int argc, char** argv)
{
    ClientHooks print{};
    print.write = client_console_write;
    std::string path, folder;
    int command = client_command_line(argc, argv, "cfmlrunner.cfg", &print, &path, &folder);
    // Only a failed command line gives 1 here; a command that is neither a failure nor a run ends
    // with 0 and starts nothing.
    int code = command == CLIENT_COMMAND_FAILED ? 1 : 0;
    if (command == CLIENT_COMMAND_RUN) {
        // Collects the message of a failed socket start, and is freed whether or not the module
        // ran.
        MemFile* err = mem_open(nullptr, "w", 0);
        if (!sockets_startup(err)) {
            write_stream(err);
            code = 1;
        } else {
            // Key reading is on only while the controller runs, and is ended before the sockets
            // are cleaned up.
            console_keys_start();
            cfml_controller(path.c_str(), folder.c_str());
            console_keys_end();
            sockets_cleanup();
        }
        mem_free(err);
    }
    fflush(stdout);
    return code;
}

int main(int argc, char** argv)
{
    return cfml_main(argc, argv);
}
