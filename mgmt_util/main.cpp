// brennmoor_mgmt_util: the management shell of the HSM cluster.
#include "mgmt/mgmt_main.h"

int main(int argc, char** argv) { return mgmt_main(argc, argv); }
