// libFuzzer target: the conversion of platform answers into the application's code page,
// both ways round.
//   - Any bytes taken as UTF-8 (broken sequences included) into each code page: no crash,
//     no NUL in the result, and UTF-8 stays UTF-8: valid text unchanged, the result always
//     valid.
//   - Any bytes taken as text in a code page, turned into UTF-8 by iconv and converted back
//     by the library: exactly the original text (up to the first byte iconv cannot read).
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "code_page.h"

namespace {

const char* const kCodePages[] = {"UTF-8", "ISO-8859-1", "CP1252", "GBK", "SHIFT_JIS", "ISO-2022-JP"};
constexpr size_t kCodePageCount = sizeof(kCodePages) / sizeof(kCodePages[0]);
// Code pages in which every text iconv reads is written back the same way.
const char* const kRoundTripCodePages[] = {"ISO-8859-1", "CP1252", "GBK"};

[[noreturn]] void Fail(const char* szCodePage, const char* szWhat, const std::string& strIn, const std::string& strOut) {
    std::fprintf(stderr, "code page %s: %s\ninput  (%zu bytes)\noutput (%zu bytes)\n", szCodePage, szWhat,
                 strIn.size(), strOut.size());
    std::abort();
}

CCodePageConverter& Converter(size_t nIndex) {
    static std::unique_ptr<CCodePageConverter> converters[kCodePageCount];
    if (!converters[nIndex]) converters[nIndex] = std::make_unique<CCodePageConverter>(kCodePages[nIndex]);
    return *converters[nIndex];
}

CCodePageConverter& ConverterFor(const char* szCodePage) {
    for (size_t i = 0; i < kCodePageCount; ++i)
        if (std::string(kCodePages[i]) == szCodePage) return Converter(i);
    std::abort();
}

// iconv from one encoding to another, stopping at the first byte it cannot convert (or an
// incomplete sequence at the end); returns what it converted and, in nUsed, the input bytes
// behind it.
std::string Reference(const char* szTo, const char* szFrom, const std::string& strIn, size_t& nUsed) {
    iconv_t cd = iconv_open(szTo, szFrom);
    if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
    std::string strOut;
    char* pIn = const_cast<char*>(strIn.data());
    size_t nLeft = strIn.size();
    char szChunk[512];
    while (nLeft > 0) {
        char* pOut = szChunk;
        size_t nRoom = sizeof(szChunk);
        const size_t nResult = iconv(cd, &pIn, &nLeft, &pOut, &nRoom);
        const int nError = errno;
        strOut.append(szChunk, static_cast<size_t>(pOut - szChunk));
        if (nResult == static_cast<size_t>(-1) && nError != E2BIG) break;
    }
    nUsed = strIn.size() - nLeft;
    iconv_close(cd);
    return strOut;
}

bool IsValidUtf8(const std::string& strText) {
    size_t nUsed = 0;
    Reference("UTF-32LE", "UTF-8", strText, nUsed);
    return nUsed == strText.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // Answers reach the conversion as C texts.
    const std::string strIn = std::string(reinterpret_cast<const char*>(pData), nSize).c_str();

    for (size_t i = 0; i < kCodePageCount; ++i) {
        CCodePageConverter& converter = Converter(i);
        if (!converter.Usable()) Fail(kCodePages[i], "refused", strIn, "");
        const std::string strOut = converter.Convert(strIn.c_str());
        if (strOut.find('\0') != std::string::npos) Fail(kCodePages[i], "NUL in the result", strIn, strOut);
        if (i == 0) {
            if (!IsValidUtf8(strOut)) Fail(kCodePages[i], "result is not UTF-8", strIn, strOut);
            if (IsValidUtf8(strIn) && strOut != strIn) Fail(kCodePages[i], "valid UTF-8 changed", strIn, strOut);
        }
    }

    for (const char* szCodePage : kRoundTripCodePages) {
        size_t nUsed = 0;
        const std::string strUtf8 = Reference("UTF-8", szCodePage, strIn, nUsed);
        const std::string strBack = ConverterFor(szCodePage).Convert(strUtf8.c_str());
        if (strBack != strIn.substr(0, nUsed)) Fail(szCodePage, "round trip differs", strIn.substr(0, nUsed), strBack);
    }
    return 0;
}
