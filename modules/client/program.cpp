/*
 * Turns a module program's arguments into a decision to run, stop or fail, and supplies the
 * start-up steps and console hooks such a program needs. client_command_line settles the
 * configuration path, client_config_load opens that file and finds the module's section, and
 * client_settings_print shows the settings read from it. Messages go through the write hook of the
 * ClientHooks passed in, so that member must be set before the first call.
 */
#include "modules/client/program.h"

#include "platform/console.h"
#include "support/mem.h"
#include "support/options.h"

#include <cstdio>
#include <cstring>

int client_command_line(int argc, char** argv, const char* default_config,
                        const ClientHooks* print, std::string* config_path, std::string* folder)
{
    OptionTable* table = options_new();
    options_add_standard(table);
    ParsedOptions* parsed = nullptr;
    int command = CLIENT_COMMAND_DONE;
    if (argc == 2 && std::strncmp(argv[1], "-?", 2) == 0) {
        MemFile* usage = options_usage(table, argv[0], OPTIONS_USAGE_SYNTAX | OPTIONS_USAGE_TABLE);
        if (usage) {
            print->write(print->context, usage->buffer, usage->size);
            mem_free(usage);
        }
    } else if (!(parsed = options_parse(table, argc, argv))) {
        client_printf(print,
                      "Fatal Error:  An internal error occurred.  Unable to parse command line.\n");
        command = CLIENT_COMMAND_FAILED;
    } else if (parsed->errors && parsed->errors->size) {
        print->write(print->context, parsed->errors->buffer, parsed->errors->size);
        command = CLIENT_COMMAND_FAILED;
    } else {
        // The default name is joined to the folder without a separator, which works because the
        // folder ends in '/': "/opt/mod/" and "a.cfg" give "/opt/mod/a.cfg".
        const char* config = options_get(parsed, "-Config", OPT_VALUE | OPT_OPTIONAL);
        *config_path = config ? config : std::string(parsed->program_folder) + default_config;
        const char* dump = options_get(parsed, "-dumpconfig", OPT_SWITCH | OPT_OPTIONAL);
        // A value of "-" counts as the switch not being given, so the module runs. Otherwise the
        // command stays CLIENT_COMMAND_DONE, even when the file does not load.
        if (dump && std::strcmp(dump, "-") != 0) {
            ConfigSection* tree = config_load(config_path->c_str(), "//");
            if (tree) {
                config_dump(tree);
                std::fflush(stdout);
                config_free(tree);
            } else {
                client_printf(print, "Error loading configuration file.  Either it does not "
                                     "exist or is not valid.\n");
            }
        } else {
            if (folder)
                *folder = parsed->program_folder;
            command = CLIENT_COMMAND_RUN;
        }
    }
    // All branches meet here, with `parsed` still null after the usage or a failed parse. The path
    // and folder were copied into the caller's strings, so they outlive the parsed options.
    options_result_free(parsed);
    options_free(table);
    return command;
}

ConfigSection* client_config_load(const ClientHooks* print, const char* config_path,
                                  const char* name, const char* missing_warning,
                                  const ConfigSection** section)
{
    *section = nullptr;
    ConfigSection* tree = config_load(config_path, "//");
    if (!tree) {
        client_printf(print, "Error loading configuration file.  Remote module exiting.\n");
        return nullptr;
    }
    *section = config_find_section(tree, name);
    // The warning is passed as an argument, not as the format, so a percent sign in it is printed
    // as it stands.
    if (!*section)
        client_printf(print, "%s", missing_warning);
    return tree;
}

void client_settings_print(const ClientHooks* print, const ClientSettings* settings)
{
    client_printf(print, "ModuleName:      %s\n", settings->module_name);
    client_printf(print, "Server:          %s\n", settings->server);
    client_printf(print, "ServerPort:      %u\n", unsigned(settings->server_port));
    client_printf(print, "ServerTimeout:   %u\n", unsigned(settings->server_timeout));
    client_printf(print, "ServerUsername:  %s\n", settings->username);
    client_printf(print, "\n");
}

void client_console_write(void*, const void* bytes, size_t length)
{
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
}

int client_console_key(void*)
{
    // Any result from 0 up is a key, so a key code of 0 also counts as a press.
    return console_key_poll() >= 0 ? 1 : 0;
}
