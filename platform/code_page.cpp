#include "code_page.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <iconv.h>

#include "LogPrint.h"

namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr char kDefaultCharacter = '?';
constexpr long kMaxPieceBytes = 128;

// Length of the well-formed UTF-8 sequence at p (1 to 4), or minus the length of the maximal
// ill-formed subpart that starts there (1 to 3; it becomes one "?"). Overlong forms,
// surrogates and values above U+10FFFF are ill-formed. *p must not be NUL; the NUL that ends
// the text fails every continuation test, so nothing past it is read.
int SequenceLength(const unsigned char* p) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    int nNeed = 0;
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
        if (p[i] < cLow || p[i] > cHigh) return -i;
        cLow = 0x80;
        cHigh = 0xBF;
    }
    return nNeed + 1;
}

// UTF-8 to UTF-8: well-formed text unchanged, each ill-formed subpart replaced.
std::string ValidateUtf8(const char* szUtf8) {
    std::string strOut;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szUtf8);
    while (*p != 0) {
        const unsigned char* pRun = p;
        int nLen = 0;
        while (*p != 0 && (nLen = SequenceLength(p)) > 0) p += nLen;
        strOut.append(reinterpret_cast<const char*>(pRun), static_cast<size_t>(p - pRun));
        if (*p == 0) break;
        strOut += kDefaultCharacter;
        p += -nLen;
    }
    return strOut;
}

bool IsUtf8Name(const std::string& strName) {
    std::string strPlain;
    for (const char c : strName) {
        if (c != '-' && c != '_') strPlain += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return strPlain == "UTF8";
}

// Feeds nLen bytes of well-formed UTF-8 through cd, appending the result; a character the
// code page cannot represent becomes the default character.
void ConvertRun(iconv_t cd, const char* pIn, size_t nLen, std::string& strOut);

void AppendDefaultCharacter(iconv_t cd, std::string& strOut) {
    // Through the converter, so that a stateful code page returns to its initial shift state.
    const char szDefault[] = {kDefaultCharacter, '\0'};
    ConvertRun(cd, szDefault, 1, strOut);
}

// Feeds nLen bytes through cd, appending what comes out. Where iconv stops at input it cannot
// take, fnStuck(nError, pNext, nLeft) either moves past it and returns true, or returns false
// to give up on the rest.
template <typename Fn>
void FeedIconv(iconv_t cd, const char* pIn, size_t nLen, std::string& strOut, const Fn& fnStuck) {
    char* pNext = const_cast<char*>(pIn);
    size_t nLeft = nLen;
    char szChunk[1024];
    while (nLeft > 0) {
        char* pOut = szChunk;
        size_t nRoom = sizeof(szChunk);
        const size_t nResult = iconv(cd, &pNext, &nLeft, &pOut, &nRoom);
        const int nError = errno;
        strOut.append(szChunk, static_cast<size_t>(pOut - szChunk));
        if (nResult != static_cast<size_t>(-1) || nError == E2BIG) continue;
        if (!fnStuck(nError, pNext, nLeft)) return;
    }
}

void ConvertRun(iconv_t cd, const char* pIn, size_t nLen, std::string& strOut) {
    FeedIconv(cd, pIn, nLen, strOut, [cd, &strOut](int nError, char*& pNext, size_t& nLeft) {
        if (nError == EILSEQ && *pNext != kDefaultCharacter) {
            // Input is well-formed here, so this is a character the code page lacks.
            const size_t nSkip = static_cast<size_t>(SequenceLength(reinterpret_cast<unsigned char*>(pNext)));
            pNext += nSkip;
            nLeft -= nSkip;
            AppendDefaultCharacter(cd, strOut);
            return true;
        }
        // Not expected for well-formed input; give up on the rest of the run rather than loop.
        strOut += kDefaultCharacter;
        return false;
    });
}

// UTF-8 to the code page through cd.
std::string ConvertFromUtf8With(iconv_t cd, const char* szUtf8) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string strOut;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szUtf8);
    while (*p != 0) {
        // Well-formed runs go to iconv in short pieces: after a character it cannot represent,
        // glibc works through the piece again from its start, which on long text is slow.
        const unsigned char* pRun = p;
        int nLen = 0;
        while (*p != 0 && p - pRun < kMaxPieceBytes && (nLen = SequenceLength(p)) > 0) p += nLen;
        ConvertRun(cd, reinterpret_cast<const char*>(pRun), static_cast<size_t>(p - pRun), strOut);
        if (*p == 0 || nLen > 0) continue;
        AppendDefaultCharacter(cd, strOut);
        p += -nLen;
    }
    // Return a stateful code page to its initial shift state.
    char szChunk[64];
    char* pOut = szChunk;
    size_t nRoom = sizeof(szChunk);
    if (iconv(cd, nullptr, nullptr, &pOut, &nRoom) != static_cast<size_t>(-1))
        strOut.append(szChunk, static_cast<size_t>(pOut - szChunk));
    return strOut;
}

// Code page to UTF-8 through cd. A byte that cannot be converted (also the start of a
// sequence cut short by the end of the text) becomes "?" and the conversion goes on after it.
std::string ConvertToUtf8With(iconv_t cd, const char* szText) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string strOut;
    FeedIconv(cd, szText, std::strlen(szText), strOut, [&strOut](int nError, char*& pNext, size_t& nLeft) {
        strOut += kDefaultCharacter;
        if (nError != EILSEQ && nError != EINVAL) return false;  // not expected; never loop
        ++pNext;
        --nLeft;
        return true;
    });
    return strOut;
}

// Without a converter: ASCII as itself, every other byte "?".
std::string AsciiOnly(const char* szText) {
    std::string strOut(szText);
    for (char& c : strOut) {
        if (static_cast<unsigned char>(c) >= 0x80) c = kDefaultCharacter;
    }
    return strOut;
}

std::string ReadCodePageSetting() {
    const char* szValue = std::getenv("QUORVANE_CODE_PAGE");
    return (szValue != nullptr && *szValue != '\0') ? std::string(szValue) : std::string("UTF-8");
}

CCodePageConverter& ProcessConverter() {
    static const std::string strSetting = ReadCodePageSetting();
    static CCodePageConverter converter(strSetting);
    static const bool bReported = [] {
        if (!converter.Usable()) {
            QV_LOG_ERROR("Utf8ToAnsi", "code page %s is not usable, using UTF-8", strSetting.c_str());
        }
        return true;
    }();
    (void)bReported;
    return converter;
}

}  // namespace

// One direction: an iconv descriptor kept open for reuse; a thread that finds it busy opens
// its own, since descriptors carry state.
struct CCodePageConverter::Backend {
    Backend(const std::string& strToCode, const std::string& strFromCode)
        : strTo(strToCode), strFrom(strFromCode), cdShared(iconv_open(strTo.c_str(), strFrom.c_str())) {}
    ~Backend() {
        if (cdShared != kNoDescriptor) iconv_close(cdShared);
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    bool Open() const { return cdShared != kNoDescriptor; }

    // fnConvert(cd) on a descriptor in its initial state; false when none could be had.
    template <typename Fn>
    bool Run(const Fn& fnConvert, std::string& strOut) {
        std::unique_lock<std::mutex> lock(mutexShared, std::try_to_lock);
        if (lock.owns_lock()) {
            strOut = fnConvert(cdShared);
            return true;
        }
        const iconv_t cd = iconv_open(strTo.c_str(), strFrom.c_str());
        if (cd == kNoDescriptor) return false;
        strOut = fnConvert(cd);
        iconv_close(cd);
        return true;
    }

    const std::string strTo;
    const std::string strFrom;
    const iconv_t cdShared;
    std::mutex mutexShared;
};

CCodePageConverter::CCodePageConverter(const std::string& strCodePage) : strName(strCodePage) {
    if (IsUtf8Name(strCodePage)) {
        strName = "UTF-8";
        return;
    }
    pToCodePage.reset(new Backend(strCodePage, "UTF-8"));
    pToUtf8.reset(new Backend("UTF-8", strCodePage));
    bool bAsciiCompatible = false;
    if (pToCodePage->Open() && pToUtf8->Open()) {
        // The library hands the converted text to byte-oriented code (JSON parsing, C
        // strings, form bodies), so printable ASCII must come out as itself both ways.
        std::string strAscii;
        for (char c = ' '; c <= '~'; ++c) strAscii += c;
        std::string strOut;
        ConvertRun(pToCodePage->cdShared, strAscii.data(), strAscii.size(), strOut);
        bAsciiCompatible = strOut == strAscii && ConvertToUtf8With(pToUtf8->cdShared, strAscii.c_str()) == strAscii;
    }
    if (!bAsciiCompatible) {
        pToCodePage.reset();
        pToUtf8.reset();
        strName = "UTF-8";
        bUsable = false;
    }
}

CCodePageConverter::~CCodePageConverter() = default;

std::string CCodePageConverter::Convert(const char* szUtf8) {
    if (szUtf8 == nullptr) return std::string();
    std::string strOut;
    if (pToCodePage == nullptr ||
        !pToCodePage->Run([szUtf8](iconv_t cd) { return ConvertFromUtf8With(cd, szUtf8); }, strOut)) {
        return ValidateUtf8(szUtf8);
    }
    return strOut;
}

std::string CCodePageConverter::ConvertToUtf8(const char* szText) {
    if (szText == nullptr) return std::string();
    if (pToUtf8 == nullptr) return std::string(szText);
    std::string strOut;
    if (!pToUtf8->Run([szText](iconv_t cd) { return ConvertToUtf8With(cd, szText); }, strOut)) {
        return AsciiOnly(szText);
    }
    return strOut;
}

std::string ConvertUtf8ToCodePage(const char* szUtf8) { return ProcessConverter().Convert(szUtf8); }

std::string ConvertCodePageToUtf8(const char* szText) { return ProcessConverter().ConvertToUtf8(szText); }

const std::string& CodePageName() { return ProcessConverter().Name(); }
