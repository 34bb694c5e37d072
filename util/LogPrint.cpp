#include "LogPrint.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debug_output.h"
#include "ravetta.h"

namespace {
constexpr int kRavettaLevel = 3;
constexpr const char* kRavettaModule = "Quorvane";
constexpr const char* kHexDigits = "0123456789ABCDEF";

bool IsControlByte(unsigned char by) { return by < 0x20 || by == 0x7F; }

// The first control byte of pText[nStart, nLen), or nLen. Eight bytes at a time while none is
// in sight: whether a word holds a byte below 0x20, or a byte 0x7F, is one test each.
size_t FindControlByte(const char* pText, size_t nStart, size_t nLen) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    size_t i = nStart;
    for (; i + 8 <= nLen; i += 8) {
        uint64_t nWord = 0;
        std::memcpy(&nWord, pText + i, sizeof(nWord));
        const uint64_t nBelowSpace = (nWord - kOnes * 0x20) & ~nWord & kHighBits;
        const uint64_t nDelAsZero = nWord ^ (kOnes * 0x7F);
        const uint64_t nDel = (nDelAsZero - kOnes) & ~nDelAsZero & kHighBits;
        if ((nBelowSpace | nDel) != 0) break;
    }
    while (i < nLen && !IsControlByte(static_cast<unsigned char>(pText[i]))) ++i;
    return i;
}

// The formatted text of one line, cut at nCap bytes; nTotal counts what the whole text would
// take, as vsnprintf counts it (and as %n reports it).
class LineText {
public:
    LineText(char* pBufferIn, size_t nCapIn) : pBuffer(pBufferIn), nCap(nCapIn) {}

    void Put(char c) {
        if (nPos < nCap) pBuffer[nPos++] = c;
        ++nTotal;
    }
    void Put(const char* pText, size_t nLen) {
        const size_t nRoom = nCap - nPos;
        const size_t nCopied = nLen < nRoom ? nLen : nRoom;
        std::memcpy(pBuffer + nPos, pText, nCopied);
        nPos += nCopied;
        nTotal += nLen;
    }
    // nCount times the same character, however many fit.
    void PutRepeated(char c, size_t nCount) {
        const size_t nRoom = nCap - nPos;
        const size_t nFilled = nCount < nRoom ? nCount : nRoom;
        std::memset(pBuffer + nPos, c, nFilled);
        nPos += nFilled;
        nTotal += nCount;
    }
    // A byte of a text from outside: a control byte is written as an escape, so that no text
    // can end the line or start another that reads like one of the library's.
    void PutEscaped(unsigned char by) {
        if (!IsControlByte(by)) {
            Put(static_cast<char>(by));
            return;
        }
        Put('\\');
        switch (by) {
            case '\n': Put('n'); break;
            case '\r': Put('r'); break;
            case '\t': Put('t'); break;
            default:
                Put('x');
                Put(kHexDigits[by >> 4]);
                Put(kHexDigits[by & 0x0F]);
                break;
        }
    }
    // A decimal number without flags, width or precision, the common case, without snprintf.
    void PutDecimal(long long nValue) {
        char szDigits[24];
        size_t nDigits = 0;
        unsigned long long nMagnitude =
            nValue < 0 ? 0ULL - static_cast<unsigned long long>(nValue) : static_cast<unsigned long long>(nValue);
        do {
            szDigits[nDigits++] = static_cast<char>('0' + nMagnitude % 10);
            nMagnitude /= 10;
        } while (nMagnitude != 0);
        if (nValue < 0) Put('-');
        while (nDigits > 0) Put(szDigits[--nDigits]);
    }
    // One conversion that the C library formats (szSpec holds it alone, widths as numbers),
    // cut from a format the compiler checked against its arguments.
    template <typename Value>
    void PutFormatted(const char* szSpec, Value value) {
        // The buffer has room for the NUL beyond nCap; what does not fit is cut.
        const int nWritten = std::snprintf(pBuffer + nPos, nCap - nPos + 1, szSpec, value);
        if (nWritten <= 0) return;
        const size_t nLen = static_cast<size_t>(nWritten);
        nPos += nLen < nCap - nPos ? nLen : nCap - nPos;
        nTotal += nLen;
    }

    size_t Length() const { return nPos; }
    size_t Total() const { return nTotal; }

private:
    char* pBuffer;
    size_t nCap;
    size_t nPos = 0;
    size_t nTotal = 0;
};

enum class LengthModifier { kNone, kHH, kH, kL, kLL, kZ, kJ, kT, kLongDouble };

LengthModifier ReadLengthModifier(const char*& p) {
    switch (*p) {
        case 'h':
            if (*++p == 'h') return ++p, LengthModifier::kHH;
            return LengthModifier::kH;
        case 'l':
            if (*++p == 'l') return ++p, LengthModifier::kLL;
            return LengthModifier::kL;
        case 'z': return ++p, LengthModifier::kZ;
        case 'j': return ++p, LengthModifier::kJ;
        case 't': return ++p, LengthModifier::kT;
        case 'L': return ++p, LengthModifier::kLongDouble;
        default: return LengthModifier::kNone;
    }
}

int ReadNumber(const char*& p) {
    int nValue = 0;
    while (*p >= '0' && *p <= '9') nValue = nValue * 10 + (*p++ - '0');
    return nValue;
}

// A %s argument: precision bytes at most, padded to the width, every control byte escaped.
void PutText(LineText& line, const char* szText, bool bLeft, int nWidth, int nPrecision) {
    if (szText == nullptr) szText = "(null)";
    size_t nLen = 0;
    if (nPrecision < 0) {
        nLen = std::strlen(szText);
    } else {
        while (nLen < static_cast<size_t>(nPrecision) && szText[nLen] != '\0') ++nLen;
    }
    const size_t nPad = nWidth > 0 && static_cast<size_t>(nWidth) > nLen ? static_cast<size_t>(nWidth) - nLen : 0;
    if (!bLeft) line.PutRepeated(' ', nPad);
    // Runs without a control byte are copied whole; only the control bytes go one by one.
    size_t nStart = 0;
    while (nStart < nLen) {
        size_t nEnd = FindControlByte(szText, nStart, nLen);
        line.Put(szText + nStart, nEnd - nStart);
        if (nEnd < nLen) line.PutEscaped(static_cast<unsigned char>(szText[nEnd++]));
        nStart = nEnd;
    }
    if (bLeft) line.PutRepeated(' ', nPad);
}

// printf's formatting, with one difference: the text of a %s argument, which is where texts
// from outside (topics, answers, the libraries' words) enter a line, has its control bytes
// escaped. The format's own text is the library's and is copied as it stands.
void FormatLine(LineText& line, const char* szFormat, va_list args) {
    const char* p = szFormat;
    while (*p != '\0') {
        if (*p != '%') {
            const char* pRunEnd = std::strchr(p, '%');
            const size_t nRun = pRunEnd == nullptr ? std::strlen(p) : static_cast<size_t>(pRunEnd - p);
            line.Put(p, nRun);
            p += nRun;
            continue;
        }
        const char* pSpec = p++;
        if (*p == '%') {
            line.Put('%');
            ++p;
            continue;
        }
        char szFlags[8];
        size_t nFlags = 0;
        bool bLeft = false;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            if (*p == '-') bLeft = true;
            if (nFlags + 1 < sizeof(szFlags)) szFlags[nFlags++] = *p;
            ++p;
        }
        szFlags[nFlags] = '\0';
        int nWidth = -1;
        if (*p == '*') {
            ++p;
            nWidth = va_arg(args, int);
            if (nWidth < 0) {
                bLeft = true;
                nWidth = -nWidth;
            }
        } else if (*p >= '0' && *p <= '9') {
            nWidth = ReadNumber(p);
        }
        int nPrecision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                nPrecision = va_arg(args, int);  // negative: as if none were given
            } else {
                nPrecision = ReadNumber(p);
            }
        }
        const LengthModifier length = ReadLengthModifier(p);
        const char cConversion = *p;
        if (cConversion == '\0') {
            line.Put(pSpec, static_cast<size_t>(p - pSpec));
            return;
        }
        ++p;
        const bool bPlain = nFlags == 0 && nWidth < 0 && nPrecision < 0;

        if (cConversion == 's') {
            PutText(line, va_arg(args, const char*), bLeft, nWidth, nPrecision);
            continue;
        }
        if (cConversion == 'n') {
            int* pnCount = va_arg(args, int*);
            if (pnCount != nullptr) *pnCount = static_cast<int>(line.Total());
            continue;
        }
        if ((cConversion == 'd' || cConversion == 'i') && bPlain && length == LengthModifier::kNone) {
            line.PutDecimal(va_arg(args, int));
            continue;
        }

        // The rest goes to the C library one conversion at a time, with the width and the
        // precision written out as numbers.
        char szSpec[48];
        const char* szLength = "";
        switch (length) {
            case LengthModifier::kHH: szLength = "hh"; break;
            case LengthModifier::kH: szLength = "h"; break;
            case LengthModifier::kL: szLength = "l"; break;
            case LengthModifier::kLL: szLength = "ll"; break;
            case LengthModifier::kZ: szLength = "z"; break;
            case LengthModifier::kJ: szLength = "j"; break;
            case LengthModifier::kT: szLength = "t"; break;
            case LengthModifier::kLongDouble: szLength = "L"; break;
            case LengthModifier::kNone: break;
        }
        char szWidth[16] = "";
        char szPrecision[16] = "";
        if (nWidth >= 0) {
            const bool bMinusFlag = std::strchr(szFlags, '-') != nullptr;
            std::snprintf(szWidth, sizeof(szWidth), "%s%d", bLeft && !bMinusFlag ? "-" : "", nWidth);
        }
        if (nPrecision >= 0) std::snprintf(szPrecision, sizeof(szPrecision), ".%d", nPrecision);
        std::snprintf(szSpec, sizeof(szSpec), "%%%s%s%s%s%c", szFlags, szWidth, szPrecision, szLength, cConversion);

        switch (cConversion) {
            case 'd':
            case 'i':
                switch (length) {
                    case LengthModifier::kL: line.PutFormatted(szSpec, va_arg(args, long)); break;
                    case LengthModifier::kLL: line.PutFormatted(szSpec, va_arg(args, long long)); break;
                    case LengthModifier::kZ: line.PutFormatted(szSpec, va_arg(args, ptrdiff_t)); break;
                    case LengthModifier::kJ: line.PutFormatted(szSpec, va_arg(args, intmax_t)); break;
                    case LengthModifier::kT: line.PutFormatted(szSpec, va_arg(args, ptrdiff_t)); break;
                    default: line.PutFormatted(szSpec, va_arg(args, int)); break;  // hh and h arrive as int
                }
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                switch (length) {
                    case LengthModifier::kL: line.PutFormatted(szSpec, va_arg(args, unsigned long)); break;
                    case LengthModifier::kLL: line.PutFormatted(szSpec, va_arg(args, unsigned long long)); break;
                    case LengthModifier::kZ: line.PutFormatted(szSpec, va_arg(args, size_t)); break;
                    case LengthModifier::kJ: line.PutFormatted(szSpec, va_arg(args, uintmax_t)); break;
                    case LengthModifier::kT: line.PutFormatted(szSpec, va_arg(args, size_t)); break;
                    default: line.PutFormatted(szSpec, va_arg(args, unsigned)); break;
                }
                break;
            case 'c': {
                // One byte of text, escaped and padded like a %s argument; NUL as its escape.
                const char szChar[2] = {static_cast<char>(va_arg(args, int)), '\0'};
                if (szChar[0] == '\0') {
                    line.PutEscaped(0);
                } else {
                    PutText(line, szChar, bLeft, nWidth, -1);
                }
                break;
            }
            case 'p':
                line.PutFormatted(szSpec, va_arg(args, void*));
                break;
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
                if (length == LengthModifier::kLongDouble) {
                    line.PutFormatted(szSpec, va_arg(args, long double));
                } else {
                    line.PutFormatted(szSpec, va_arg(args, double));
                }
                break;
            default:
                // Not a conversion the compiler's format check lets through; shown as written.
                line.Put(pSpec, static_cast<size_t>(p - pSpec));
                break;
        }
    }
}

}  // namespace

std::string MaskedForLog(const std::string& strText, size_t nShown) {
    if (strText.empty()) return strText;
    const size_t nHalf = strText.size() / 2;
    return strText.substr(0, nShown < nHalf ? nShown : nHalf) + QV_SECRET_MASK;
}

void LogPrint(const char* szFormat, ...) {
    // Nothing takes the line: do not format it at all.
    const bool bDebugOutput = DebugOutputActive();
    const bool bRavetta = Ravetta_IsStarted();
    if (!bDebugOutput && !bRavetta) return;

    // Not cleared first: the formatter writes every byte it hands on, and the line feed and
    // the NUL go right after the text. Clearing 20 KiB cost more than formatting a line.
    char szLine[kLogLineBufferSize];
    LineText line(szLine, kLogLineBufferSize - 2);  // room for the line feed and the NUL

    va_list args;
    va_start(args, szFormat);
    FormatLine(line, szFormat, args);
    va_end(args);

    // A message whose own text ends in a line feed (some of the library's texts do) ends
    // its line with it: one line feed, never an empty line after it.
    size_t nLen = line.Length();
    if (nLen > 0 && szLine[nLen - 1] == '\n') --nLen;
    szLine[nLen] = '\n';
    szLine[nLen + 1] = '\0';

    // Both outputs get the same bytes, line feed included; the length is known here.
    if (bDebugOutput) DebugOutputWrite(szLine, nLen + 1);
    if (bRavetta) Ravetta_ocx_write(kRavettaLevel, kRavettaModule, szLine, nLen + 1);
}
