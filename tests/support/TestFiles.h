// Files and directories the tests make and read:
//   - ReadFile: a whole file's bytes;
//   - TempDir: a fresh directory under /tmp, removed with its contents when it goes;
//   - WriteLog4cxxConfig: a log4cxx.properties whose file appender writes the lines as they are;
//   - TempCurrentDirTest: a fixture that runs each test in a fresh temporary current directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quorvane_test {

// The file's bytes; the empty text when it cannot be read.
std::string ReadFile(const std::string& strPath);

class TempDir {
public:
    // Makes "/tmp/<szPrefix>-XXXXXX"; throws std::runtime_error when that fails.
    explicit TempDir(const char* szPrefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return strPath; }

private:
    std::string strPath;
};

// The root logger at INFO, unless strLoggers selects others; they must name the appender F.
inline constexpr const char* kRootLoggerToFile = "log4j.rootLogger=INFO, F\n";

// Writes strConfigDir/log4cxx.properties: the loggers given, and a file appender F writing
// each line as it is (UTF-8, flushed at once) to strAppenderPath.
void WriteLog4cxxConfig(const std::string& strConfigDir, const std::string& strAppenderPath,
                         const std::string& strLoggers = kRootLoggerToFile);

// Each test runs in a fresh temporary directory made the current one, with the log capture
// started; afterwards the previous current directory is restored and the temporary one
// removed. log4cxx looks for its configuration in the current directory.
class TempCurrentDirTest : public ::testing::Test {
protected:
    explicit TempCurrentDirTest(const char* szPrefix) : tempDir(szPrefix), strDir(tempDir.Path()) {}
    void SetUp() override;
    void TearDown() override;

    // log4cxx.properties here, its file appender writing to AppenderPath().
    void WriteLogConfig() const { WriteLog4cxxConfig(strDir, AppenderPath()); }
    std::string AppenderPath() const { return strDir + "/appender.log"; }

    TempDir tempDir;
    const std::string strDir;  // tempDir's path
    std::string strPreviousDir;
};

}  // namespace quorvane_test
