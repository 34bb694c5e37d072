#include "code_page.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <iconv.h>

#include "code_page_text.h"

namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr char kDefaultCharacter = kCodePageDefaultCharacter;
constexpr long kMaxPieceBytes = 128;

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
            const size_t nSkip = static_cast<size_t>(Utf8SequenceLength(reinterpret_cast<unsigned char*>(pNext)));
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
        while (*p != 0 && p - pRun < kMaxPieceBytes && (nLen = Utf8SequenceLength(p)) > 0) p += nLen;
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

const std::string& CodePageSetting() {
    static const std::string strSetting = ReadCodePageSetting();
    return strSetting;
}

CCodePageConverter& ProcessConverter() {
    static CCodePageConverter converter(CodePageSetting());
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
    if (IsUtf8CodePageName(strCodePage)) {
        strName = "UTF-8";
        return;
    }
    pToCodePage.reset(new Backend(strCodePage, "UTF-8"));
    pToUtf8.reset(new Backend("UTF-8", strCodePage));
    bool bAsciiCompatible = false;
    if (pToCodePage->Open() && pToUtf8->Open()) {
        const std::string& strAscii = PrintableAscii();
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
        return ValidUtf8Text(szUtf8);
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

const std::string& RefusedCodePageSetting() {
    static const std::string strNone;
    return ProcessConverter().Usable() ? strNone : CodePageSetting();
}
