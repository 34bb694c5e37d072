// Captures the library's diagnostic lines by pointing the debugger output at a file of its
// own. Call LogCapture::Instance() before the first line of the process is written (in a
// test's SetUp, for instance): the output setting is read once per process.
#pragma once

#include <string>
#include <vector>

namespace quorvane_test {

struct LogLine {
    int nPid = 0;
    std::string strSeverity;  // "INFO " or "ERROR"
    std::string strFunction;
    int nSourceLine = 0;
    std::string strMessage;   // the text after the comma, without the line feed
    std::string strRaw;       // the whole line as written, line feed included
};

class LogCapture {
public:
    static LogCapture& Instance();

    const std::string& Path() const { return strPath; }

    // Every line written so far (or since the mark).
    std::vector<LogLine> Lines() const;
    std::vector<LogLine> LinesSince(size_t nMark) const;
    size_t Mark() const { return Lines().size(); }

    // Lines with that severity ("INFO" or "ERROR"), function name and message.
    size_t Count(const std::string& strSeverity, const std::string& strFunction,
                 const std::string& strMessage) const;
    // The lines of strFunction since nMark (see Mark) whose text starts with strPrefix.
    size_t CountSince(size_t nMark, const std::string& strFunction, const std::string& strPrefix) const;
    bool Has(const std::string& strSeverity, const std::string& strFunction,
             const std::string& strMessage) const {
        return Count(strSeverity, strFunction, strMessage) > 0;
    }
    // True when any line contains the text anywhere.
    bool AnyLineContains(const std::string& strText) const;
    // The whole file, for failure messages.
    std::string Dump() const;

private:
    LogCapture();
    ~LogCapture();
    std::string strPath;
};

// Splits one raw line into its fields; returns false when it does not have the line format.
bool ParseLogLine(const std::string& strRaw, LogLine& line);
// Splits text written by the library into its lines (a message may itself hold line feeds:
// a line starts with "[").
std::vector<LogLine> ParseLogLines(const std::string& strText);

}  // namespace quorvane_test
