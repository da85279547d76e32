// The service host program (ZarnevoSvc, cgirunnersvc).
#include "hosts/service/svchost.h"

int main(int argc, char** argv, char** envp)
{
    return svchost_main(argc, argv, envp);
}
