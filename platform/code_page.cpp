// Placeholder: passes text through unchanged until the iconv conversion lands.
#include "code_page.h"

std::string ConvertUtf8ToCodePage(const char* szUtf8) {
    return szUtf8 == nullptr ? std::string() : std::string(szUtf8);
}

const std::string& CodePageName() {
    static const std::string strName = "UTF-8";
    return strName;
}
