/*
 * Checks arguments, owns the output buffers and turns failures into negative codes, leaving the
 * hashing and encoding to the two backend primitives.
 */
#include "selvane.h"

#include <cstdlib>
#include <cstring>

#include "selvane_backend.h"

int Selvane_md5_digest(const char* pData, int nLen, char* szDigest, int* pnDigestLen) {
    if (pData == nullptr || nLen < 0 || szDigest == nullptr || pnDigestLen == nullptr) return -1;
    unsigned char digest[kSelvaneMd5Bytes];
    if (!SelvaneBackendMd5(pData, static_cast<size_t>(nLen), digest)) return -2;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < kSelvaneMd5Bytes; ++i) {
        // The high four bits go first: byte 0xa7 becomes 'a', then '7'.
        szDigest[2 * i] = kHex[digest[i] >> 4];
        szDigest[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    szDigest[2 * kSelvaneMd5Bytes] = '\0';
    *pnDigestLen = static_cast<int>(2 * kSelvaneMd5Bytes);
    return 0;
}

int Selvane_base64_encode(const unsigned char* pData, int nLen, char** ppOut, int* pnOutLen,
                          int nFlags) {
    if (ppOut == nullptr) return -1;
    *ppOut = nullptr;
    // Tested only after *ppOut is cleared, so a failure from here on leaves the caller a null
    // pointer.
    if ((pData == nullptr && nLen != 0) || nLen < 0 || pnOutLen == nullptr || nFlags != 0) return -1;
    // Four output characters for every three input bytes, rounded up, and the NUL.
    const size_t nCapacity = 4 * ((static_cast<size_t>(nLen) + 2) / 3) + 1;
    // Four input bytes need 4 * (6 / 3) + 1 = 9 bytes; empty input still gets one, for the NUL.
    char* szOut = static_cast<char*>(std::malloc(nCapacity));
    if (szOut == nullptr) return -2;
    // The backend requires at least one byte, so empty input bypasses it.
    const long nOut = nLen == 0 ? 0 : SelvaneBackendBase64(pData, static_cast<size_t>(nLen), szOut, nCapacity);
    // A length equal to nCapacity would put the NUL one past the end.
    if (nOut < 0 || static_cast<size_t>(nOut) >= nCapacity) {
        std::free(szOut);
        return -3;
    }
    szOut[nOut] = '\0';
    *ppOut = szOut;
    *pnOutLen = static_cast<int>(nOut);
    return 0;
}

void Selvane_free_buffer(void* pBuffer) { std::free(pBuffer); }
