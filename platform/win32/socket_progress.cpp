// Windows: no count of acknowledged bytes is read; the channel then takes a send that has not
// ended within its time as stalled.
#include "socket_progress.h"

int64_t SocketBytesAcked(int64_t /*nSocket*/) { return -1; }
