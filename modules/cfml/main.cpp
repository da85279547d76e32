// The CFML runner console program: parses the command line, settles the configuration file's
// path, prints the parsed configuration ("-dumpconfig") or runs the module until a key stops it.
#include "modules/cfml/cfml.h"
#include "modules/client/controller.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/config.h"
#include "support/mem.h"
#include "support/options.h"
#include "support/socket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void console_write(void*, const void* bytes, size_t length)
{
    fwrite(bytes, 1, length, stdout);
    fflush(stdout);
}

int console_key(void*)
{
    return console_key_poll() >= 0 ? 1 : 0;
}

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
        console_write(nullptr, m->buffer, m->size);
}

} // namespace

// Runs the module with the configuration at `config_path`; `folder` is the program's own folder
// (ending in '/').
void cfml_controller(const char* config_path, const char* folder)
{
    ClientHooks hooks{};
    hooks.write = console_write;
    hooks.key = console_key;
    client_printf(&hooks, "Initializing Remote Module Controller...\n");
    ConfigSection* tree = config_load(config_path, "//");
    if (!tree) {
        client_printf(&hooks, "Error loading configuration file.  Remote module exiting.\n");
        return;
    }
    const ConfigSection* section = config_find_section(tree, "CFML");
    if (!section)
        client_printf(&hooks, "Warning!  Vital configuration file section \"CFML\" not found!\n");

    ClientSettings settings;
    CfmlRunner runner{};
    Bound bound{&runner, 0};
    bool ok = client_settings_read(&settings, section, 1) == 1;
    bound.buffer = config_get_number(section, "CFBuffer", 20, 1, 200);
    runner.cgi.timeout = config_get_number(section, "CFTimeout", 30, 1, CGI_INF);
    char* sync_dir = config_get_string(section, "CFSyncDir");
    char* program = config_get_string(section, "CFExec");
    config_free(tree);
    if (ok && sync_dir && program) {
        client_printf(&hooks, "ModuleName:      %s\n", settings.module_name);
        client_printf(&hooks, "Server:          %s\n", settings.server);
        client_printf(&hooks, "ServerPort:      %u\n", unsigned(settings.server_port));
        client_printf(&hooks, "ServerTimeout:   %u\n", unsigned(settings.server_timeout));
        client_printf(&hooks, "ServerUsername:  %s\n", settings.username);
        client_printf(&hooks, "\n");
        client_printf(&hooks, "CFBuffer:       %u\n", unsigned(bound.buffer));
        client_printf(&hooks, "CFTimeout:      %u\n", unsigned(runner.cgi.timeout));
        client_printf(&hooks, "CFSyncDir:      %s\n", sync_dir);
        client_printf(&hooks, "CFExec:         %s\n", program);

        // The interpreter gets the runner's PATH first, as a CGI program does.
        const char* path = process_environment("PATH");
        runner.cgi.path = path ? path : "/usr/bin:/bin";
        runner.cgi.folder = folder;
        runner.cgi.hooks = &hooks;
        runner.program = program;

        ClientHooks h{};
        h.context = &bound;
        h.write = console_write;
        h.key = console_key;
        h.wait_for_server = 0;
        h.short_connect_messages = 1;
        h.offer = bound_offer;
        h.draining_message = "Remote Module Controller waiting for CFML scripts to exit (Press any "
                             "key to force shutdown)...\n";
        h.start = bound_start;
        h.report = bound_report;
        h.end = bound_end;
        h.discard = cgi_discard;
        client_run(&settings, &h);
    }
    if (ok)
        client_settings_free(&settings);
    std::free(sync_dir);
    std::free(program);
}

int cfml_main(int argc, char** argv)
{
    int code = 0;
    OptionTable* table = options_new();
    options_add_standard(table);
    ParsedOptions* parsed = nullptr;
    if (argc == 2 && strncmp(argv[1], "-?", 2) == 0) {
        MemFile* usage = options_usage(table, argv[0], OPTIONS_USAGE_SYNTAX | OPTIONS_USAGE_TABLE);
        write_stream(usage);
        if (usage) {
            std::free(usage->buffer);
            mem_close(usage);
        }
    } else if (!(parsed = options_parse(table, argc, argv))) {
        printf("Fatal Error:  An internal error occurred.  Unable to parse command line.\n");
        code = 1;
    } else if (parsed->errors && parsed->errors->size) {
        write_stream(parsed->errors);
        code = 1;
    } else {
        const char* config = options_get(parsed, "-Config", OPT_VALUE | OPT_OPTIONAL);
        std::string path =
            config ? config : std::string(parsed->program_folder) + "cfmlrunner.cfg";
        const char* dump = options_get(parsed, "-dumpconfig", OPT_SWITCH | OPT_OPTIONAL);
        if (dump && strcmp(dump, "-") != 0) {
            ConfigSection* tree = config_load(path.c_str(), "//");
            if (tree) {
                config_dump(tree);
                config_free(tree);
            } else {
                printf("Error loading configuration file.  Either it does not exist or is not "
                       "valid.\n");
            }
        } else {
            MemFile* err = mem_open(nullptr, "w", 0);
            if (!sockets_startup(err)) {
                write_stream(err);
                code = 1;
            } else {
                console_keys_start();
                cfml_controller(path.c_str(), parsed->program_folder);
                console_keys_end();
                sockets_cleanup();
            }
            if (err) {
                std::free(err->buffer);
                mem_close(err);
            }
        }
    }
    fflush(stdout);
    options_result_free(parsed);
    options_free(table);
    return code;
}

int main(int argc, char** argv)
{
    return cfml_main(argc, argv);
}
