// Ports on 127.0.0.1 for the servers the tests start, and for the ones they leave out.
#pragma once

#include <vector>

namespace quorvane_test {

// nCount distinct free loopback ports: all bound at once, then released. Another process may
// take one before it is used again; throws std::runtime_error when none can be bound.
std::vector<int> FreeLoopbackPorts(int nCount);

// A loopback port where nothing listens (bound once to find it, then closed).
int UnusedLoopbackPort();

// A socket listening on 127.0.0.1 at a port the kernel picks, with that port in *pnPort; -1
// when none can be had. The test's own servers (fake broker, proxy, TLS server) take theirs here.
int ListenOnLoopback(int nBacklog, int* pnPort);

// True when a TCP connection to 127.0.0.1:nPort is accepted.
bool PortAccepts(int nPort);

}  // namespace quorvane_test
