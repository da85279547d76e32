#pragma once
// The service host: runs a library program as a service, and the same program installs, removes,
// starts and stops that service from the command line ("-install", "-remove", "-start", "-stop";
// any other command line runs the service itself). What the program prints goes into the output
// file in the host's own folder, emptied at every service start.
//
// It is built once per library program; the build defines SVCHOST_CGI to 1 for the CGI module's
// host (cgirunnersvc) and to 0 for the core's (ZarnevoSvc).
#include <cstdint>

// What differs between the builds of the service host.
struct SvcHostBuild {
    const char* service_name;
    const char* display_name;
    const char* library;     // the library program, in the host's own folder
    const char* output_file; // in the host's own folder
};

// The constants of this build.
const SvcHostBuild& svchost_build();

// The program: a command, or the service. Returns the process exit code: 0 when the command did
// what it says or the service has run and stopped, 1 when it failed (the reason is printed on
// standard output).
int svchost_main(int argc, char** argv, char** envp);

// The service main function that the dispatcher runs, and the control handler.
void svchost_service_main(uint32_t argc, char** argv);
void svchost_control_handler(uint32_t control);
