// Selvane: the cryptographic support the library needs, over OpenSSL, or on Windows over
// the system's cryptography (BCrypt, CryptBinaryToStringA) where OpenSSL is not built in.
// Both give the same results.
#pragma once

// MD5 (RFC 1321) of nLen bytes of pData as 32 lowercase hexadecimal characters and a NUL,
// written into szDigest (at least 64 bytes); *pnDigestLen receives 32. Returns 0, or a
// negative value on failure (null arguments, negative length, digest failure).
int Selvane_md5_digest(const char* pData, int nLen, char* szDigest, int* pnDigestLen);

// Base64 (RFC 4648, standard alphabet, padded, one line) of nLen bytes of pData. On success
// returns 0, *ppOut receives a NUL-terminated buffer to release with Selvane_free_buffer and
// *pnOutLen its length. Returns a non-zero value on failure (*ppOut is then null).
// nFlags must be 0.
int Selvane_base64_encode(const unsigned char* pData, int nLen, char** ppOut, int* pnOutLen,
                          int nFlags);

// Releases a buffer that Selvane handed out; null is ignored.
void Selvane_free_buffer(void* pBuffer);
