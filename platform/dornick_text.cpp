/*
 * Turns raw device bytes into short texts: one function filters and trims, one cuts to the buffer
 * size and terminates, one writes address bytes as hex.
 */
#include "dornick_text.h"

#include <algorithm>
#include <cstring>

std::string DornickCleanText(const std::string& strRaw) {
    std::string strText;
    for (const char c : strRaw) {
        // Bytes above 127 fail this test whether char is signed or not; newlines and NULs are
        // dropped too, even between other characters.
        if (c >= 0x20 && c <= 0x7e) strText += c;
    }
    const size_t nFirst = strText.find_first_not_of(' ');
    if (nFirst == std::string::npos) return std::string();
    const size_t nLast = strText.find_last_not_of(' ');
    return strText.substr(nFirst, nLast - nFirst + 1);
}

void DornickCopyToBuffer(char* szBuffer, const std::string& strText) {
    const size_t nLen = std::min(strText.size(), kDornickBufferSize - 1);
    std::memcpy(szBuffer, strText.data(), nLen);
    szBuffer[nLen] = '\0';
}

std::string DornickFormatMac(const unsigned char* pAddress, size_t nLen) {
    // An nLen of 0 also counts as all zero and gives the empty text.
    if (std::all_of(pAddress, pAddress + nLen, [](unsigned char c) { return c == 0; })) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string strText;
    for (size_t i = 0; i < nLen; ++i) {
        if (i > 0) strText += ':';
        strText += kHex[pAddress[i] >> 4];
        strText += kHex[pAddress[i] & 0x0f];
    }
    return strText;
}
