// Selvane's primitives over the Windows cryptography API, for builds without OpenSSL.
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <climits>

#include "selvane_backend.h"

namespace {

// NTSTATUS warnings and errors have the top bit set and so are negative; success and informational
// codes are not.
bool Succeeded(NTSTATUS nStatus) { return nStatus >= 0; }

}  // namespace

bool SelvaneBackendMd5(const void* pData, size_t nLen, unsigned char (&digest)[kSelvaneMd5Bytes]) {
    // ULONG has 32 bits even in 64-bit Windows, so the cast below would cut a longer length.
    if (nLen > ULONG_MAX) return false;
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&hAlgorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hHash = nullptr;
    bool bDone = Succeeded(BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0));
    if (bDone) {
        // BCryptHashData does not write through its input pointer.
        bDone = Succeeded(BCryptHashData(hHash, static_cast<PUCHAR>(const_cast<void*>(pData)),
                                         static_cast<ULONG>(nLen), 0)) &&
                Succeeded(BCryptFinishHash(hHash, digest, kSelvaneMd5Bytes, 0));
        // Destroyed whether or not hashing succeeded, and before the provider it was created from
        // is closed.
        BCryptDestroyHash(hHash);
    }
    BCryptCloseAlgorithmProvider(hAlgorithm, 0);
    return bDone;
}

long SelvaneBackendBase64(const unsigned char* pData, size_t nLen, char* szOut, size_t nCapacity) {
    if (nLen > ULONG_MAX || nCapacity > ULONG_MAX) return -1;
    // Without CRYPT_STRING_NOCRLF the text would carry line breaks, which the one-line contract
    // forbids and nCapacity does not allow for.
    const DWORD dwFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    // Goes in as the buffer's size and comes back as the text's length.
    DWORD nChars = static_cast<DWORD>(nCapacity);
    if (!CryptBinaryToStringA(pData, static_cast<DWORD>(nLen), dwFlags, szOut, &nChars)) return -1;
    // On success nChars is the length without the NUL.
    return nChars < nCapacity ? static_cast<long>(nChars) : -1;
}
