#pragma once
// The state of a service as its manager reports it, for tests that start services, and a guard
// that kills a service the test left running.
#include <cstdint>
#include <string>

// The service's current state (SERVICE_STOPPED, SERVICE_RUNNING, ...), 0 when it cannot be opened
// or queried; its process id in *pid when given.
uint32_t service_state(const char* name, int32_t* pid = nullptr);

// A service still running when the guard ends is killed by its process id (SIGKILL).
struct ServiceKillGuard {
    std::string name;
    ~ServiceKillGuard();
};
