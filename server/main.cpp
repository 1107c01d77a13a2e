// qx_nameserver: the reference name server (see nameserver.h and --help).
#include "nameserver.h"

int main(int argc, char** argv) { return nameserver_main(argc, argv); }
