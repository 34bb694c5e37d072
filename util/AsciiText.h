// Text comparisons that do not depend on the locale or on the system's C library.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// Whether the nTextLen bytes at pText begin with szPrefix, ASCII letters compared without
// case (URL schemes, HTTP header names); every other byte must be the same.
inline bool StartsWithNoCase(const char* pText, size_t nTextLen, const char* szPrefix) {
    const size_t nPrefixLen = std::strlen(szPrefix);
    if (nTextLen < nPrefixLen) return false;
    for (size_t i = 0; i < nPrefixLen; ++i) {
        unsigned char cText = static_cast<unsigned char>(pText[i]);
        unsigned char cPrefix = static_cast<unsigned char>(szPrefix[i]);
        if (cText >= 'A' && cText <= 'Z') cText = static_cast<unsigned char>(cText - 'A' + 'a');
        if (cPrefix >= 'A' && cPrefix <= 'Z') cPrefix = static_cast<unsigned char>(cPrefix - 'A' + 'a');
        if (cText != cPrefix) return false;
    }
    return true;
}

inline bool StartsWithNoCase(const std::string& strText, const char* szPrefix) {
    return StartsWithNoCase(strText.data(), strText.size(), szPrefix);
}

// ASCII letters in lower case, every other byte as it is.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string AsciiLower(std::string strText) {
    for (char& c : strText) c = AsciiLower(c);
    return strText;
}
