#include "Utf8ToAnsi.h"

#include <cstring>

#include "code_page.h"

char* Utf8ToAnsi(const char* szUtf8) {
    const std::string strConverted = ConvertUtf8ToCodePage(szUtf8);
    char* szResult = new char[strConverted.size() + 1];
    std::memcpy(szResult, strConverted.c_str(), strConverted.size() + 1);
    return szResult;
}

std::string Utf8ToAnsiString(const char* szUtf8) {
    if (szUtf8 == nullptr) return std::string();
    char* szAnsi = Utf8ToAnsi(szUtf8);
    std::string strResult(szAnsi);
    delete[] szAnsi;
    return strResult;
}

std::string AnsiToUtf8String(const char* szAnsi) { return ConvertCodePageToUtf8(szAnsi); }
