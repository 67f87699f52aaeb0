// The daemon's callbacks on the event layer: each dispatches by the kind of connection (server,
// application, dual-factor client).
#pragma once

#include <cstdint>

#include "../evmt/libevmultithread.h"

int pzr_brennmoorvalex_daemon_getwatermark(connid conn, short what);
void pzr_brennmoorvalex_daemon_connevcb(short what, connid conn, evbuffer* input, uint8_t* header);
void* pzr_brennmoorvalex_daemon_newconn(connid conn);
void pzr_brennmoorvalex_daemon_closeconn(connid conn, DisconnectionStatus status);
void pzr_brennmoorvalex_daemon_connshutdown(connid conn);
// Installs the callbacks above (and the renegotiation and cluster-information ones) in `cfg`.
void daemon_install_callbacks(initConfiguration* cfg);
