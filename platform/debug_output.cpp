#include "debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// -1: discard. Opened once and kept for the life of the process; O_APPEND makes each
// write land whole at the end of the file even with several writers.
int DebugOutputDescriptor() {
    static const int nFd = [] {
        const char* szPath = std::getenv("QUORVANE_DEBUG_OUTPUT");
        if (szPath == nullptr || *szPath == '\0') return -1;
        if (std::strcmp(szPath, "-") == 0) return STDERR_FILENO;
        // Owner only: the lines hold client identifiers, tickets and the device's identity.
        return ::open(szPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }();
    return nFd;
}

}  // namespace

bool DebugOutputActive() { return DebugOutputDescriptor() >= 0; }

void DebugOutputWrite(const char* szText) {
    if (szText != nullptr) DebugOutputWrite(szText, std::strlen(szText));
}

void DebugOutputWrite(const char* pText, size_t nLen) {
    const int nFd = DebugOutputDescriptor();
    if (nFd < 0 || pText == nullptr) return;
    // One write per line; a pipe or terminal may take it in parts, so finish what is left.
    const char* pNext = pText;
    size_t nLeft = nLen;
    while (nLeft > 0) {
        const ssize_t nWritten = ::write(nFd, pNext, nLeft);
        if (nWritten < 0) {
            if (errno == EINTR) continue;
            return;
        }
        pNext += nWritten;
        nLeft -= static_cast<size_t>(nWritten);
    }
}
