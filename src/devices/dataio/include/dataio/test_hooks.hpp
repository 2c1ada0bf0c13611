#pragma once
// Settings that only tests change: their HTTPS servers use a certificate of
// their own, a stalled download should give up in a second, not a minute,
// and a server that stops reading should stop an upload after a few bytes,
// not after the megabytes a grown kernel buffer takes.
#include <string>

namespace dataio::test_hooks {

// Trust this PEM bundle instead of the system's certificates. Verification
// of the peer and its name stays on. An empty path restores the default.
void set_ca_file(std::string path);
// What set_ca_file set: empty for the system's certificates. Other clients
// of the program (the group server's socket) trust the same bundle.
std::string ca_file();

// Seconds below 1 byte per second after which a download is abandoned.
void set_stall_seconds(long seconds);

// The kernel's send buffer for every transfer's connection, in bytes; 0
// restores the system's own, which grows with the connection.
void set_send_buffer(int bytes);

}  // namespace dataio::test_hooks
