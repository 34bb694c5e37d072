/*
 * Gives tests files and directories of their own: a temporary directory that lives as long as its
 * object, a log4cxx configuration written into a given directory, and a fixture that moves the
 * process into another directory and back.
 */
#include "TestFiles.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "LogCapture.h"

namespace quorvane_test {

// A file that cannot be opened reads as the empty text, just like an empty one.
std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TempDir::TempDir(const char* szPrefix) {
    std::string strTemplate = std::string("/tmp/") + szPrefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> vecTemplate(strTemplate.begin(), strTemplate.end());
    vecTemplate.push_back('\0');
    if (::mkdtemp(vecTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + strTemplate);
    strPath = vecTemplate.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(strPath, ec);
}

void WriteLog4cxxConfig(const std::string& strConfigDir, const std::string& strAppenderPath,
                        const std::string& strLoggers) {
    std::ofstream out(strConfigDir + "/log4cxx.properties");
    out << strLoggers
        << "log4j.appender.F=org.apache.log4j.FileAppender\n"
           "log4j.appender.F.File="
        << strAppenderPath
        << "\n"
           "log4j.appender.F.ImmediateFlush=true\n"
           "log4j.appender.F.Encoding=UTF-8\n"
           "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.F.layout.ConversionPattern=%m%n\n";
    // Closing flushes the buffer, so the check below also catches a write that fails only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + strConfigDir + "/log4cxx.properties");
}

void TempCurrentDirTest::SetUp() {
    LogCapture::Instance();
    strPreviousDir = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(strDir.c_str()), 0) << strDir;
}

void TempCurrentDirTest::TearDown() {
    if (!strPreviousDir.empty()) (void)::chdir(strPreviousDir.c_str());
}

}  // namespace quorvane_test
