// The diagnostic log writer. Every line has the form
//   "[pid] PUSH   INFO \t<function>\t<line>,message\n"   or
//   "[pid] PUSH   ERROR\t<function>\t<line>,message\n"
// and goes to the debugger output and to the Ravetta log.
#pragma once

#include <string>

#include "process_id.h"

#define QV_LOG_PREFIX_INFO "[%d] PUSH   INFO \t<%s>\t<%d>,"
#define QV_LOG_PREFIX_ERROR "[%d] PUSH   ERROR\t<%s>\t<%d>,"

// Size of the line buffer; the formatted text is cut so that the line feed and the NUL fit.
constexpr int kLogLineBufferSize = 20480;

// Formats one line printf-style into a stack buffer, appends a line feed and hands it to both
// outputs. The text of every %s (and %c) argument has its control bytes escaped: line feed,
// carriage return and tab as \n, \r and \t, the others and DEL as \xHH. Those arguments
// are where texts from outside (topics, platform answers, the libraries' words) enter a line,
// and none of them can end the line or forge another; the format's own text is copied as it
// stands. When neither output is active (no debugger output configured, log not started) it
// returns at once, without formatting. Safe on any thread.
void LogPrint(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The usual way to write a line: function name as given, the caller's source line.
#define QV_LOG_INFO(szFunction, szMessageFormat, ...) \
    LogPrint(QV_LOG_PREFIX_INFO szMessageFormat, CurrentProcessId(), szFunction, __LINE__, ##__VA_ARGS__)
#define QV_LOG_ERROR(szFunction, szMessageFormat, ...) \
    LogPrint(QV_LOG_PREFIX_ERROR szMessageFormat, CurrentProcessId(), szFunction, __LINE__, ##__VA_ARGS__)

// What a message shows in place of the app secret.
#define QV_SECRET_MASK "***"

// An identifying text as a line shows it: its first nShown characters, but never more than
// half of it, then "***"; the empty text stays empty (it hides nothing and tells that the
// value was not found).
std::string MaskedForLog(const std::string& strText, size_t nShown);
