/*
 * Asks the service manager for a service's state, and uses the same query in the guard to find the
 * process to kill.
 */
#include "common/service_state.h"

#include "platform/services.h"

#include <csignal>

uint32_t service_state(const char* name, int32_t* pid)
{
    ServiceStatus st{};
    ServiceManager* m = services_open_manager(SC_MANAGER_CONNECT);
    Service* s = m ? services_open(m, name, SERVICE_QUERY_STATUS) : nullptr;
    if (!s || !services_query(s, &st, pid))
        st.current_state = 0;
    services_close(s);
    services_close_manager(m);
    return st.current_state;
}

ServiceKillGuard::~ServiceKillGuard()
{
    // Stays 0 when the service cannot be opened, so nothing is killed then.
    int32_t pid = 0;
    if (service_state(name.c_str(), &pid) != SERVICE_STOPPED && pid > 0)
        kill(pid, SIGKILL);
}
