#include "selvane.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int Selvane_md5_digest(const char* pData, int nLen, char* szDigest, int* pnDigestLen) {
    if (pData == nullptr || nLen < 0 || szDigest == nullptr || pnDigestLen == nullptr) return -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigestLen = 0;
    if (EVP_Digest(pData, static_cast<size_t>(nLen), digest, &nDigestLen, EVP_md5(), nullptr) != 1)
        return -2;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < nDigestLen; ++i) {
        szDigest[2 * i] = kHex[digest[i] >> 4];
        szDigest[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    szDigest[2 * nDigestLen] = '\0';
    *pnDigestLen = static_cast<int>(2 * nDigestLen);
    return 0;
}

int Selvane_base64_encode(const unsigned char* pData, int nLen, char** ppOut, int* pnOutLen,
                          int nFlags) {
    if (ppOut == nullptr) return -1;
    *ppOut = nullptr;
    if ((pData == nullptr && nLen != 0) || nLen < 0 || pnOutLen == nullptr || nFlags != 0) return -1;
    // Four output characters for every three input bytes, rounded up, and the NUL.
    const size_t nCapacity = 4 * ((static_cast<size_t>(nLen) + 2) / 3) + 1;
    char* szOut = static_cast<char*>(std::malloc(nCapacity));
    if (szOut == nullptr) return -2;
    const int nOut = nLen == 0 ? 0 : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(szOut), pData, nLen);
    if (nOut < 0) {
        std::free(szOut);
        return -3;
    }
    szOut[nOut] = '\0';
    *ppOut = szOut;
    *pnOutLen = nOut;
    return 0;
}

void Selvane_free_buffer(void* pBuffer) { std::free(pBuffer); }
