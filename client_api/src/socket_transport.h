// Local-socket transport of the client API (the send path of the tool builds): where the daemon
// listens, connecting to it, and the framed exchange over a thread's socket.
#pragma once

#include <cstdint>
#include <string>

namespace vorlin::sock {

inline constexpr int32_t kDefaultTcpPort = 1111;
// The environment variable naming a root whose data/application.cfg is the application file.
inline constexpr const char* kRootVariable = "ORVELANT_ROOT";

// The product directory's application file, read when the installation's is absent.
inline constexpr const char* kLegacyApplicationFile = "/opt/orvelant/data/application.cfg";

// The application file: "$ORVELANT_ROOT/data/application.cfg" when that variable is set and not
// empty, else the file of the installation the library was built for
// ("<configuration directory>/application.cfg"), or kLegacyApplicationFile when only that one is
// present.
std::string application_file();
// The same choice for a given root variable's value and the two files.
std::string application_file_of(const char* root, const std::string& installed, const std::string& legacy);

struct daemon_conf {
  uint32_t daemon_id;
  uint8_t use_tcp;
  int32_t tcp_port;
  char socket_name[100];
  // The one account besides root whose socket is taken for the daemon's
  // (brennmoorvalex_daemon_uid, else DAEMON_UID= of the application file); none when unset.
  uint8_t has_daemon_uid;
  uint32_t daemon_uid;
};

// Settings of this process (written at initialisation only).
extern daemon_conf a_conf;

enum ConfKey { DAEMON_ID = 0, SOCKET_TYPE = 1, PORT = 2, DAEMON_UID = 3 };
// Reads one key of the application file into a_conf; 0, or -1 (file missing, bad line, bad id),
// or -2 (a PORT beyond a port's range, a DAEMON_UID that names no account).
int read_configuration(const char* file, int which);
// Resolves a_conf from the environment, else from the given application file; 0 or -1.
int get_daemon_sock_from(const char* app_file);

int connect_daemon();
int connect_daemon_tcp();
// Whether the other end of a connected socket belongs to root or to the configured daemon
// account (a_conf); says why on standard error when not.
bool peer_is_daemon(int s);

}  // namespace vorlin::sock
