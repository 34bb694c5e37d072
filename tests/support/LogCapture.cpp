#include "LogCapture.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "TestFiles.h"

namespace quorvane_test {

LogCapture& LogCapture::Instance() {
    static LogCapture capture;
    return capture;
}

LogCapture::LogCapture() {
    // Must be a writable array: mkstemp creates the file and replaces the X's in place. Only the
    // name is needed afterwards, so the descriptor is closed at once.
    char szTemplate[] = "/tmp/quorvane-log-XXXXXX";
    const int nFd = mkstemp(szTemplate);
    if (nFd < 0) throw std::runtime_error("mkstemp failed");
    ::close(nFd);
    strPath = szTemplate;
    setenv("QUORVANE_DEBUG_OUTPUT", strPath.c_str(), 1);
}

// The capture file belongs to this test process alone.
LogCapture::~LogCapture() { ::unlink(strPath.c_str()); }

std::string LogCapture::Dump() const { return ReadFile(strPath); }

bool ParseLogLine(const std::string& strRaw, LogLine& line) {
    // "[%d] PUSH   SEVER\t<%s>\t<%d>,message\n"
    line = LogLine();
    // Stored before the first check, so a line that is rejected still carries its raw text.
    line.strRaw = strRaw;
    if (strRaw.size() < 2 || strRaw[0] != '[') return false;
    const size_t nClose = strRaw.find(']');
    if (nClose == std::string::npos) return false;
    line.nPid = std::atoi(strRaw.substr(1, nClose - 1).c_str());
    const std::string strPush = " PUSH   ";
    if (strRaw.compare(nClose + 1, strPush.size(), strPush) != 0) return false;
    // For "[12] PUSH   INFO \t<Open>\t<34>,ok", nClose is 3 and nPos becomes 4 + 8 = 12, where the
    // five severity characters start; the function name then starts at 19.
    size_t nPos = nClose + 1 + strPush.size();
    if (strRaw.size() < nPos + 5) return false;
    line.strSeverity = strRaw.substr(nPos, 5);
    nPos += 5;
    if (strRaw.compare(nPos, 2, "\t<") != 0) return false;
    const size_t nFuncEnd = strRaw.find(">\t<", nPos + 2);
    if (nFuncEnd == std::string::npos) return false;
    line.strFunction = strRaw.substr(nPos + 2, nFuncEnd - nPos - 2);
    const size_t nLineStart = nFuncEnd + 3;
    const size_t nLineEnd = strRaw.find(">,", nLineStart);
    if (nLineEnd == std::string::npos) return false;
    line.nSourceLine = std::atoi(strRaw.substr(nLineStart, nLineEnd - nLineStart).c_str());
    line.strMessage = strRaw.substr(nLineEnd + 2);
    if (!line.strMessage.empty() && line.strMessage.back() == '\n') line.strMessage.pop_back();
    return true;
}

std::vector<LogLine> LogCapture::Lines() const { return ParseLogLines(Dump()); }

std::vector<LogLine> ParseLogLines(const std::string& strText) {
    std::vector<LogLine> lines;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        // Text without a final line feed: the last line ends at the last character.
        if (nEnd == std::string::npos) nEnd = strText.size() - 1;
        // A line's message may itself hold line feeds; a new line starts with "[pid] PUSH".
        while (nEnd + 1 < strText.size() && strText.compare(nEnd + 1, 1, "[") != 0) {
            const size_t nNext = strText.find('\n', nEnd + 1);
            if (nNext == std::string::npos) { nEnd = strText.size() - 1; break; }
            nEnd = nNext;
        }
        LogLine line;
        // The result is ignored on purpose of position: unparsable text still takes one entry, so
        // marks and indexes keep counting it.
        ParseLogLine(strText.substr(nStart, nEnd - nStart + 1), line);
        lines.push_back(line);
        nStart = nEnd + 1;
    }
    return lines;
}

std::vector<LogLine> LogCapture::LinesSince(size_t nMark) const {
    std::vector<LogLine> lines = Lines();
    // A mark equal to the line count means nothing new; returning here also keeps the iterator
    // below within range.
    if (nMark >= lines.size()) return {};
    return std::vector<LogLine>(lines.begin() + static_cast<long>(nMark), lines.end());
}

size_t LogCapture::Count(const std::string& strSeverity, const std::string& strFunction,
                         const std::string& strMessage) const {
    // The severity field is five characters wide, so "INFO" is stored with a trailing space.
    const std::string strWanted = strSeverity == "INFO" ? "INFO " : strSeverity;
    size_t nCount = 0;
    for (const LogLine& line : Lines()) {
        if (line.strSeverity == strWanted && line.strFunction == strFunction && line.strMessage == strMessage)
            ++nCount;
    }
    return nCount;
}

size_t LogCapture::CountSince(size_t nMark, const std::string& strFunction, const std::string& strPrefix) const {
    size_t nCount = 0;
    for (const LogLine& line : LinesSince(nMark)) {
        if (line.strFunction == strFunction && line.strMessage.compare(0, strPrefix.size(), strPrefix) == 0) ++nCount;
    }
    return nCount;
}

bool LogCapture::AnyLineContains(const std::string& strText) const {
    return Dump().find(strText) != std::string::npos;
}

}  // namespace quorvane_test
