// The guard over a platform answer's buffer, which the platform operations hold while they
// read the answer.
#pragma once

#include <cstdlib>

// Frees the response buffer behind a caller's pointer and nulls the pointer, when the
// guard ends or earlier by Release.
class ResponseBufferGuard {
public:
    explicit ResponseBufferGuard(char** ppResp) : ppGuarded(ppResp) {}
    ~ResponseBufferGuard() { Release(); }
    ResponseBufferGuard(const ResponseBufferGuard&) = delete;
    ResponseBufferGuard& operator=(const ResponseBufferGuard&) = delete;

    void Release() {
        if (ppGuarded != nullptr && *ppGuarded != nullptr) {
            std::free(*ppGuarded);
            *ppGuarded = nullptr;
        }
    }

private:
    char** ppGuarded;
};
