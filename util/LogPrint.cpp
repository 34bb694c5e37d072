#include "LogPrint.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "debug_output.h"
#include "ravetta.h"

namespace {
constexpr int kRavettaLevel = 3;
constexpr const char* kRavettaModule = "Quorvane";
}  // namespace

void LogPrint(const char* szFormat, ...) {
    // Nothing takes the line: do not format it (nor clear a buffer for it) at all.
    const bool bDebugOutput = DebugOutputActive();
    const bool bRavetta = Ravetta_IsStarted();
    if (!bDebugOutput && !bRavetta) return;

    char szLine[kLogLineBufferSize];
    std::memset(szLine, 0, sizeof(szLine));

    // Leave room for the line feed and the NUL: at most size - 2 characters of text.
    va_list args;
    va_start(args, szFormat);
    const int nFormatted = std::vsnprintf(szLine, sizeof(szLine) - 1, szFormat, args);
    va_end(args);

    // On a formatting error keep whatever was formatted before it.
    size_t nLen = nFormatted < 0 ? std::strlen(szLine) : static_cast<size_t>(nFormatted);
    if (nLen > kLogLineBufferSize - 2) nLen = kLogLineBufferSize - 2;
    szLine[nLen] = '\n';
    szLine[nLen + 1] = '\0';

    // Both outputs get the same bytes, line feed included; the length is known here.
    if (bDebugOutput) DebugOutputWrite(szLine, nLen + 1);
    if (bRavetta) Ravetta_ocx_write(kRavettaLevel, kRavettaModule, szLine, nLen + 1);
}
