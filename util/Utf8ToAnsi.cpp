#include "Utf8ToAnsi.h"

#include <cstring>

#include "LogPrint.h"
#include "code_page.h"

namespace {

// The code page is chosen at its first use; a setting the platform layer refused is
// reported here, once per process.
void ReportRefusedCodePage() {
    // The static's initializer runs once even when threads race here; the others wait for it.
    static const bool bReported = [] {
        const std::string& strRefused = RefusedCodePageSetting();
        if (!strRefused.empty()) {
            QV_LOG_ERROR("Utf8ToAnsi", "code page %s is not usable, using UTF-8", strRefused.c_str());
        }
        return true;
    }();
    (void)bReported;
}

}  // namespace

char* Utf8ToAnsi(const char* szUtf8) {
    ReportRefusedCodePage();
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

std::string Utf8TextToAnsi(const std::string& strUtf8) {
    ReportRefusedCodePage();
    size_t nNul = strUtf8.find('\0');
    if (nNul == std::string::npos) return ConvertUtf8ToCodePage(strUtf8.c_str());
    std::string strResult;
    size_t nStart = 0;
    for (;;) {
        // The converter gets a C string, which ends at a NUL, hence the pieces: "a\0b" gives "a",
        // the NUL, then "b". For the last piece nNul is npos, and substr cuts the huge count to
        // what remains.
        strResult += ConvertUtf8ToCodePage(strUtf8.substr(nStart, nNul - nStart).c_str());
        if (nNul == std::string::npos) return strResult;
        strResult += '\0';
        nStart = nNul + 1;
        nNul = strUtf8.find('\0', nStart);
    }
}

std::string Utf8Identifier(const std::string& strUtf8) { return WellFormedUtf8(strUtf8.c_str()); }

std::string AnsiToUtf8String(const char* szAnsi) {
    ReportRefusedCodePage();
    return ConvertCodePageToUtf8(szAnsi);
}
