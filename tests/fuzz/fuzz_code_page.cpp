// libFuzzer target: the conversions between UTF-8 and the application's code page, in both
// directions, for a few code pages (single-byte, multi-byte, stateful).
//   - Any bytes taken as UTF-8 (broken sequences included) into each code page: no crash,
//     no NUL in the result; UTF-8 stays UTF-8: valid text unchanged, the result always valid.
//   - Any bytes taken as code-page text into UTF-8: no NUL in the result; for UTF-8 the text
//     itself, for the others valid UTF-8 that begins with what iconv makes of the part it
//     can read.
//   - Round trip: code-page text that iconv reads whole comes back byte for byte through
//     UTF-8 (in the code pages that write back every text they read).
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

const char* const kCodePages[] = {"UTF-8", "ISO-8859-1", "CP1252", "GBK", "EUC-JP", "ISO-2022-JP"};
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
    // Texts reach the conversions as C texts.
    const std::string strIn = std::string(reinterpret_cast<const char*>(pData), nSize).c_str();

    for (size_t i = 0; i < kCodePageCount; ++i) {
        const char* szCodePage = kCodePages[i];
        CCodePageConverter& converter = Converter(i);
        if (!converter.Usable()) Fail(szCodePage, "refused", strIn, "");

        const std::string strOut = converter.Convert(strIn.c_str());
        if (strOut.find('\0') != std::string::npos) Fail(szCodePage, "NUL in the code-page result", strIn, strOut);

        const std::string strUtf8 = converter.ConvertToUtf8(strIn.c_str());
        if (strUtf8.find('\0') != std::string::npos) Fail(szCodePage, "NUL in the UTF-8 result", strIn, strUtf8);
        if (i == 0) {
            // UTF-8 as the code page hands the application's text on as it is.
            if (!IsValidUtf8(strOut)) Fail(szCodePage, "result is not UTF-8", strIn, strOut);
            if (IsValidUtf8(strIn) && strOut != strIn) Fail(szCodePage, "valid UTF-8 changed", strIn, strOut);
            if (strUtf8 != strIn) Fail(szCodePage, "UTF-8 to UTF-8 changed the text", strIn, strUtf8);
            continue;
        }
        if (!IsValidUtf8(strUtf8)) Fail(szCodePage, "UTF-8 result is not UTF-8", strIn, strUtf8);
        size_t nUsed = 0;
        const std::string strReference = Reference("UTF-8", szCodePage, strIn, nUsed);
        if (strUtf8.compare(0, strReference.size(), strReference) != 0)
            Fail(szCodePage, "UTF-8 result differs from iconv's", strIn, strUtf8);
    }

    for (const char* szCodePage : kRoundTripCodePages) {
        size_t nUsed = 0;
        Reference("UTF-8", szCodePage, strIn, nUsed);
        if (nUsed != strIn.size()) continue;
        CCodePageConverter& converter = ConverterFor(szCodePage);
        const std::string strBack = converter.Convert(converter.ConvertToUtf8(strIn.c_str()).c_str());
        if (strBack != strIn) Fail(szCodePage, "round trip differs", strIn, strBack);
    }
    return 0;
}
