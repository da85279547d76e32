// The service tray controller program (ZarnevoSvcGUI, cgirunnersvcgui).
#include "hosts/servicetray/svctray.h"

int main(int argc, char** argv, char** envp)
{
    return svctray_main(argc, argv, envp);
}
