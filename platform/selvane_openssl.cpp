/*
 * Implements both primitives with one-shot OpenSSL EVP calls, keeping no context between them.
 */
#include <openssl/evp.h>

#include <climits>

#include "selvane_backend.h"

bool SelvaneBackendMd5(const void* pData, size_t nLen, unsigned char (&digest)[kSelvaneMd5Bytes]) {
    // Sized for the largest digest EVP can write; the 16 bytes are copied out once the length is
    // confirmed.
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int nDigestLen = 0;
    if (EVP_Digest(pData, nLen, full, &nDigestLen, EVP_md5(), nullptr) != 1 || nDigestLen != kSelvaneMd5Bytes)
        return false;
    for (size_t i = 0; i < kSelvaneMd5Bytes; ++i) digest[i] = full[i];
    return true;
}

long SelvaneBackendBase64(const unsigned char* pData, size_t nLen, char* szOut, size_t nCapacity) {
    // EVP_EncodeBlock takes an int length and no capacity, so both are checked beforehand.
    if (nLen > INT_MAX || nCapacity < 4 * ((nLen + 2) / 3) + 1) return -1;
    // EVP_EncodeBlock writes the text and its NUL.
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(szOut), pData, static_cast<int>(nLen));
}
