// UTF-16 text of the Windows API as the UTF-8 the library's texts are in, for the Windows
// backends.
#pragma once

#include <windows.h>

#include <string>

inline std::string Utf8FromWide(const std::wstring& wstrText) {
    if (wstrText.empty()) return std::string();
    const int nChars = static_cast<int>(wstrText.size());
    const int nBytes = WideCharToMultiByte(CP_UTF8, 0, wstrText.data(), nChars, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0) return std::string();
    std::string strText(static_cast<size_t>(nBytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wstrText.data(), nChars, &strText[0], nBytes, nullptr, nullptr);
    return strText;
}
