#include "code_page_text.h"

#include <cctype>

#include "code_page.h"

int Utf8SequenceLength(const unsigned char* p) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    int nNeed = 0;
    // Some lead bytes narrow the range of the second byte only: E0 80 fails because 80 is below
    // A0, and ED A0 fails because A0 is above 9F.
    unsigned char cLow = 0x80;
    unsigned char cHigh = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        nNeed = 1;
    } else if (c == 0xE0) {
        nNeed = 2;
        cLow = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        nNeed = 2;
    } else if (c == 0xED) {
        nNeed = 2;
        cHigh = 0x9F;
    } else if (c == 0xF0) {
        nNeed = 3;
        cLow = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        nNeed = 3;
    } else if (c == 0xF4) {
        nNeed = 3;
        cHigh = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i <= nNeed; ++i) {
        // E2 82 41 fails at i = 2 and returns -2, so the 41 is examined again as a character of
        // its own.
        if (p[i] < cLow || p[i] > cHigh) return -i;
        cLow = 0x80;
        cHigh = 0xBF;
    }
    return nNeed + 1;
}

std::string WellFormedUtf8(const char* szUtf8) { return szUtf8 == nullptr ? std::string() : ValidUtf8Text(szUtf8); }

std::string ValidUtf8Text(const char* szUtf8) {
    std::string strOut;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szUtf8);
    while (*p != 0) {
        const unsigned char* pRun = p;
        int nLen = 0;
        while (*p != 0 && (nLen = Utf8SequenceLength(p)) > 0) p += nLen;
        strOut.append(reinterpret_cast<const char*>(pRun), static_cast<size_t>(p - pRun));
        if (*p == 0) break;
        strOut += kCodePageDefaultCharacter;
        p += -nLen;
    }
    return strOut;
}

bool IsUtf8CodePageName(const std::string& strName) {
    std::string strPlain;
    for (const char c : strName) {
        if (c != '-' && c != '_') strPlain += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return strPlain == "UTF8";
}

const std::string& PrintableAscii() {
    static const std::string strAscii = [] {
        std::string strText;
        for (char c = ' '; c <= '~'; ++c) strText += c;
        return strText;
    }();
    return strAscii;
}
