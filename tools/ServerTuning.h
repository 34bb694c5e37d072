// What the platform emulator does to stand up to many clients at once: a listen backlog as
// long as the system allows, no Nagle delay on its answers, an open-file limit as high as
// the hard limit, and the number of worker threads.
#pragma once

#include <httplib.h>

#include <string>

namespace qvplatform {

// The longest listen backlog the system takes (net.core.somaxconn; SOMAXCONN when that
// cannot be read).
int SystemListenBacklog();

// Lengthens the backlog of the server's listening socket to nBacklog. The HTTP library
// listens with a short fixed backlog, so that connection attempts beyond it are dropped by
// the kernel and retried by the clients only after a second; listen() again on the bound
// socket replaces it. Call after bind_to_port / bind_to_any_port. False when it fails.
bool WidenListenBacklog(httplib::Server& server, int nBacklog);

// Raises the soft limit of open files to the hard limit. Returns the limit now in force;
// strWhy tells what failed when it could not be raised.
long RaiseOpenFileLimit(std::string& strWhy);

// Lets the server answer on nWorkers threads (at least 1).
void SetWorkerCount(httplib::Server& server, int nWorkers);

}  // namespace qvplatform
