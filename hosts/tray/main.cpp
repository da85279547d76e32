// The tray host program (ZarnevoGUI, cgirunnergui).
#include "hosts/tray/guihost.h"

int main(int argc, char** argv, char** envp)
{
    return guihost_main(argc, argv, envp);
}
