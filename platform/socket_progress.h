// How far the peer has taken what was written to a connected TCP socket: the message channel
// watches it to tell a broker that stopped reading from a slow link that still takes bytes.
#pragma once

#include <cstdint>

// The bytes of this socket's stream that the peer has acknowledged so far, or -1 when the
// system cannot tell (no such socket, not TCP, or no such count on this system). Safe on any
// thread; a socket closed meanwhile gives -1 or another socket's count, never a fault.
int64_t SocketBytesAcked(int64_t nSocket);
