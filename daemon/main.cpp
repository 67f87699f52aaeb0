/*
 * Hands the command line to the daemon, whose result becomes the exit status.
 */
#include "qyvd/daemon_main.h"

int main(int argc, char** argv) { return qyv_daemon_main(argc, argv); }
