// Text helpers that Dornick's backends share: device texts are cleaned to printable ASCII
// and handed out in the caller's 64-byte buffers.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kDornickBufferSize = 64;

// Printable ASCII only, surrounding spaces trimmed.
std::string DornickCleanText(const std::string& strRaw);

// Copies at most 63 bytes and the NUL into a 64-byte buffer.
void DornickCopyToBuffer(char* szBuffer, const std::string& strText);

// "aa:bb:cc:dd:ee:ff" (lower case) for the given bytes; empty when they are all zero.
std::string DornickFormatMac(const unsigned char* pAddress, size_t nLen);
