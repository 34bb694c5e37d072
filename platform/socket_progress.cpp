// Linux: the kernel's count of acknowledged bytes (TCP_INFO, tcpi_bytes_acked).
#include "socket_progress.h"

#include <linux/tcp.h>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

int64_t SocketBytesAcked(int64_t nSocket) {
    if (nSocket < 0) return -1;
    struct tcp_info info = {};
    socklen_t nLen = sizeof(info);
    if (::getsockopt(static_cast<int>(nSocket), IPPROTO_TCP, TCP_INFO, &info, &nLen) != 0) return -1;
    // Older kernels fill a shorter record, without the count.
    if (nLen < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return -1;
    return static_cast<int64_t>(info.tcpi_bytes_acked);
}
