#include "code_page.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "code_page_text.h"

// One direction, from one code page to another through UTF-16. The code pages' tables are
// the system's and hold no state, so any number of threads may convert at once.
struct CCodePageConverter::Backend {
    Backend(UINT nFromCodePage, UINT nToCodePage) : nFrom(nFromCodePage), nTo(nToCodePage) {}
    std::string Run(const char* szText) const;

    const UINT nFrom;
    const UINT nTo;
};

namespace {

// WC_NO_BEST_FIT_CHARS keeps WideCharToMultiByte from writing a look-alike for a character
// the code page lacks (a fullwidth quotation mark as '"', "a" for a-macron), which would change
// what the text says, and how JSON or a path in it reads. These code pages refuse the flag.
DWORD NarrowingFlags(UINT nCodePage) {
    switch (nCodePage) {
        case 42: case 50220: case 50221: case 50222: case 50225: case 50227: case 50229: case 54936:
        case 65000: case CP_UTF8:
            return 0;
        default:
            return (nCodePage >= 57002 && nCodePage <= 57011) ? 0 : WC_NO_BEST_FIT_CHARS;
    }
}

// Code pages that hold characters beyond U+FFFF (GB18030, UTF-7, UTF-8).
bool HoldsSupplementaryCharacters(UINT nCodePage) {
    return nCodePage == 54936 || nCodePage == 65000 || nCodePage == CP_UTF8;
}

// A character beyond U+FFFF is two UTF-16 units, for which WideCharToMultiByte would write
// two default characters. For a code page that cannot hold it, it becomes one U+FFFD, which
// converts to one.
void CollapseSurrogatePairs(std::vector<wchar_t>& wide) {
    size_t nOut = 0;
    for (size_t i = 0; i < wide.size(); ++i) {
        const bool bPair = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() &&
                           wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
        wide[nOut++] = bPair ? static_cast<wchar_t>(0xFFFD) : wide[i];
        if (bPair) ++i;
    }
    wide.resize(nOut);
}

// "CP1252", "1252" and "windows-1252", in any case, name code page 1252; 0 for anything else.
UINT CodePageNumber(const std::string& strName) {
    std::string strLower;
    for (const char c : strName) strLower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string strPrefix : {"cp", "windows-"}) {
        if (strLower.compare(0, strPrefix.size(), strPrefix) == 0) {
            strLower.erase(0, strPrefix.size());
            break;
        }
    }
    if (strLower.empty() || strLower.size() > 5) return 0;
    for (const char c : strLower) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    }
    return static_cast<UINT>(std::atoi(strLower.c_str()));
}

}  // namespace

// MultiByteToWideChar without flags gives U+FFFD for what it cannot read; WideCharToMultiByte
// writes the target's default character for what the target cannot represent.
std::string CCodePageConverter::Backend::Run(const char* szText) const {
    const int nWide = MultiByteToWideChar(nFrom, 0, szText, -1, nullptr, 0);
    if (nWide <= 0) return std::string();
    std::vector<wchar_t> wide(static_cast<size_t>(nWide) + 1, L'\0');
    if (MultiByteToWideChar(nFrom, 0, szText, -1, wide.data(), nWide) <= 0) return std::string();
    if (!HoldsSupplementaryCharacters(nTo)) CollapseSurrogatePairs(wide);
    const DWORD nFlags = NarrowingFlags(nTo);
    const int nBytes = WideCharToMultiByte(nTo, nFlags, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0) return std::string();
    std::vector<char> narrow(static_cast<size_t>(nBytes) + 1, '\0');
    if (WideCharToMultiByte(nTo, nFlags, wide.data(), -1, narrow.data(), nBytes, nullptr, nullptr) <= 0)
        return std::string();
    return std::string(narrow.data());
}

CCodePageConverter::CCodePageConverter(const std::string& strCodePage) : strName(strCodePage) {
    const UINT nCodePage = CodePageNumber(strCodePage);
    if (IsUtf8CodePageName(strCodePage) || nCodePage == CP_UTF8) {
        strName = "UTF-8";
        return;
    }
    if (nCodePage != 0 && IsValidCodePage(nCodePage)) {
        pToCodePage.reset(new Backend(CP_UTF8, nCodePage));
        pToUtf8.reset(new Backend(nCodePage, CP_UTF8));
        const std::string& strAscii = PrintableAscii();
        if (pToCodePage->Run(strAscii.c_str()) == strAscii && pToUtf8->Run(strAscii.c_str()) == strAscii) return;
    }
    pToCodePage.reset();
    pToUtf8.reset();
    strName = "UTF-8";
    bUsable = false;
}

CCodePageConverter::~CCodePageConverter() = default;

std::string CCodePageConverter::Convert(const char* szUtf8) {
    if (szUtf8 == nullptr) return std::string();
    return pToCodePage == nullptr ? ValidUtf8Text(szUtf8) : pToCodePage->Run(szUtf8);
}

std::string CCodePageConverter::ConvertToUtf8(const char* szText) {
    if (szText == nullptr) return std::string();
    return pToUtf8 == nullptr ? std::string(szText) : pToUtf8->Run(szText);
}

namespace {

// The process's ANSI code page (CP_ACP), by its number.
const std::string& CodePageSetting() {
    static const std::string strSetting = "CP" + std::to_string(GetACP());
    return strSetting;
}

CCodePageConverter& ProcessConverter() {
    static CCodePageConverter converter(CodePageSetting());
    return converter;
}

}  // namespace

std::string ConvertUtf8ToCodePage(const char* szUtf8) { return ProcessConverter().Convert(szUtf8); }

std::string ConvertCodePageToUtf8(const char* szText) { return ProcessConverter().ConvertToUtf8(szText); }

const std::string& CodePageName() { return ProcessConverter().Name(); }

const std::string& RefusedCodePageSetting() {
    static const std::string strNone;
    return ProcessConverter().Usable() ? strNone : CodePageSetting();
}
