// The two primitives under Selvane, given by its OpenSSL backend or by its Windows one
// (BCrypt and CryptBinaryToStringA). selvane.cpp checks the arguments, formats and hands out
// the buffers, so both backends give the same results.
#pragma once

#include <cstddef>

constexpr size_t kSelvaneMd5Bytes = 16;

// The MD5 digest of nLen bytes of pData. Returns false on failure.
bool SelvaneBackendMd5(const void* pData, size_t nLen, unsigned char (&digest)[kSelvaneMd5Bytes]);

// Standard padded Base64 of nLen (at least 1) bytes of pData, on one line, into szOut, which
// holds nCapacity bytes (room for the text and a NUL). Returns the number of characters
// written without the NUL, or -1 on failure.
long SelvaneBackendBase64(const unsigned char* pData, size_t nLen, char* szOut, size_t nCapacity);
