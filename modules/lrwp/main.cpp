// The LRWP bridge, a console program.
#include "modules/lrwp/bridge.h"

int main(int argc, char** argv)
{
    return lrwp_main(argc, argv);
}
