#include "daemon_callbacks.h"

#include <event2/buffer.h>
#include <event2/event.h>

#include <new>

#include "../evmt/connection.h"
#include "daemon_dualfactor.h"
#include "daemon_e2e.h"
#include "daemon_srv.h"
#include "app_route.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_log.h"

int pzr_brennmoorvalex_daemon_getwatermark(connid conn, short what) {
  // DF-accepted connections get 0 because their bytes go to a handler that takes no header; for
  // the others the read mark is one fixed-size message header.
  if (what == EV_READ) return conn_ISDFACCEPTEDCONN(conn) ? 0 : static_cast<int>(QYV_MSG_FIXED_SIZE);
  return 0;
}

void pzr_brennmoorvalex_daemon_connevcb(short what, connid conn, evbuffer* input, uint8_t* header) {
  if (what != EV_READ || input == nullptr) return;
  // Memory that cannot be had fails the message being handled, never the daemon: what was not
  // consumed is read again with the connection's next input.
  try {
    if (conn_ISCONNECTEDCONN(conn))
      srv_connevcb(conn, input, header);
    else if (conn_ISDFACCEPTEDCONN(conn))
      dualfactor_client_readcb(conn, input);
    else
      app_connevcb(conn, input, header);
  } catch (const std::bad_alloc&) {
    // Only bad_alloc stops here; any other exception leaves the callback.
    DLOG_ERR("Failed to allocate memory\n");
  }
}

void* pzr_brennmoorvalex_daemon_newconn(connid conn) {
  // A server connection is the daemon's own; an application's is a peer's, a debug line.
  if (conn_ISCONNECTEDCONN(conn)) {
    const srv_log_scope scope(static_cast<server_data_t*>(conn_getpriv(conn)));
    DLOG_INF("New Connection, conn:%lu\n", static_cast<unsigned long>(conn));
    return srv_newconn(conn);
  }
  DLOG_DBG("New Connection, conn:%lu\n", static_cast<unsigned long>(conn));
  if (conn_ISDFACCEPTEDCONN(conn)) return df_newconn(conn);
  return app_newconn(conn);
}

void pzr_brennmoorvalex_daemon_closeconn(connid conn, DisconnectionStatus status) {
  if (conn_ISCONNECTEDCONN(conn))
    srv_closeconn(conn, status);
  else if (conn_ISDFACCEPTEDCONN(conn))
    df_closeconn(conn, status);
  else
    app_closeconn(conn, status);
}

void pzr_brennmoorvalex_daemon_connshutdown(connid conn) {
  // Other kinds of connection ignore shutdown.
  if (conn_ISCONNECTEDCONN(conn)) srv_connshutdown(conn);
}

void daemon_install_callbacks(initConfiguration* cfg) {
  cfg->getWatermark = pzr_brennmoorvalex_daemon_getwatermark;
  cfg->onEventCb = pzr_brennmoorvalex_daemon_connevcb;
  cfg->newConn = pzr_brennmoorvalex_daemon_newconn;
  cfg->onConnClose = pzr_brennmoorvalex_daemon_closeconn;
  cfg->onConnShutdown = pzr_brennmoorvalex_daemon_connshutdown;
  cfg->freeE2e = [](void* e2e) { e2e_encryption_cleanup_resources(static_cast<e2e_encryption*>(e2e)); };
  // Renegotiation is announced to servers only when a period is configured.
  cfg->sslReneg = conf.c_gen.sslreneg > 0 ? pzr_brennmoorvalex_daemon_sslreneg : nullptr;
  // A server connection's lines are those of the request that restarted it, if one did.
  cfg->connLine = [](connid conn, void (*line)(void*), void* arg) {
    const srv_log_scope scope(static_cast<server_data_t*>(conn_getpriv(conn)));
    line(arg);
  };
  cfg->onCITimeOut = pzr_brennmoorvalex_cluster_info_timeout;
}
