// An application's view: a child process loads the shared library with dlopen, calls the
// lifecycle functions through dlsym and writes the exact lines to QUORVANE_DEBUG_OUTPUT and,
// with a log4cxx.properties in its current directory or beside the library, to the
// configured appender.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestFiles.h"
#include "TestProcess.h"
#include "quorvane.h"

using quorvane_test::LogLine;
using quorvane_test::ReadFile;
namespace fs = std::filesystem;

namespace {

// Exit codes of the child, one per step that can fail.
enum ChildResult {
    kChildOk = 0,
    kChildNoChdir = 10,
    kChildNoLibrary,
    kChildNoSymbol,
    kChildNullNotRefused,
    kChildInitFailed,
    kChildFinishFailed,
    kChildUnloadFailed,
    kChildWrongVersion,
};

using InitExFn = int32_t (*)(const char*, const char*);
using VoidFn = int32_t (*)();
using FreeFn = void (*)(void*);
using VersionFn = const char* (*)();

// Runs fnChild in a forked process and returns its exit code, or -1 when it did not exit
// normally within the time limit (it is killed then). *pPid receives the child's pid.
int RunInChild(const std::function<int()>& fnChild, pid_t* pPid) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(fnChild());
    *pPid = pid;
    int nStatus = 0;
    if (!quorvane_test::WaitForExit(pid, std::chrono::seconds(60), &nStatus)) {
        quorvane_test::EndProcess(pid);
        return -1;
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// What a child does: load the library from strLibrary (relative to strLoadDir, when that is
// given), move to strCwd and run the lifecycle twice (nested, then again after the count
// returned to 0).
int LifecycleChild(const std::string& strLibrary, const std::string& strCwd, const std::string& strDebugOutput,
                   const std::string& strLoadDir = std::string()) {
    if (chdir(strLoadDir.empty() ? strCwd.c_str() : strLoadDir.c_str()) != 0) return kChildNoChdir;
    setenv("QUORVANE_DEBUG_OUTPUT", strDebugOutput.c_str(), 1);
    void* pLibrary = dlopen(strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (pLibrary == nullptr) return kChildNoLibrary;
    if (chdir(strCwd.c_str()) != 0) return kChildNoChdir;
    const auto fnInitEx = reinterpret_cast<InitExFn>(dlsym(pLibrary, "Quorvane_init_ex"));
    const auto fnInit = reinterpret_cast<VoidFn>(dlsym(pLibrary, "Quorvane_init"));
    const auto fnFinish = reinterpret_cast<VoidFn>(dlsym(pLibrary, "Quorvane_finish"));
    const auto fnFree = reinterpret_cast<FreeFn>(dlsym(pLibrary, "Quorvane_free"));
    if (fnInitEx == nullptr || fnInit == nullptr || fnFinish == nullptr || fnFree == nullptr) return kChildNoSymbol;

    if (fnInitEx(nullptr, "https://push.example") != QUORVANE_E_NULL_ARGUMENT) return kChildNullNotRefused;
    if (fnFinish() != QUORVANE_OK) return kChildFinishFailed;  // without init: nothing
    for (int nRound = 0; nRound < 2; ++nRound) {
        if (fnInitEx("https://client.example", "https://push.example") != QUORVANE_OK) return kChildInitFailed;
        if (fnInit() != QUORVANE_OK) return kChildInitFailed;  // nested: counts only
        if (fnFinish() != QUORVANE_OK || fnFinish() != QUORVANE_OK) return kChildFinishFailed;
    }
    if (fnFinish() != QUORVANE_OK) return kChildFinishFailed;
    fnFree(nullptr);
    fnFree(std::malloc(32));
    if (dlclose(pLibrary) != 0) return kChildUnloadFailed;
    return kChildOk;
}

class DlopenTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(CwdDir()); }

    std::string CwdDir() const { return strDir + "/cwd"; }
    std::string DebugOutput() const { return strDir + "/debug.log"; }
    std::string AppenderPath() const { return strDir + "/appender.log"; }

    // Only the library's own logger goes to the appender.
    void WriteLogConfig(const std::string& strConfigDir) const {
        quorvane_test::WriteLog4cxxConfig(strConfigDir, AppenderPath(),
                                          "log4j.rootLogger=OFF\n"
                                          "log4j.logger.Quorvane=INFO, F\n");
    }

    // A copy of the library in a directory of its own, with the configuration beside it;
    // returns that directory.
    std::string LibraryCopyWithConfig() const {
        const std::string strLibDir = strDir + "/lib";
        fs::create_directories(strLibDir);
        fs::copy_file(QUORVANE_SHARED_LIBRARY, strLibDir + "/libquorvane.so.1");
        WriteLogConfig(strLibDir);
        return strLibDir;
    }

    // The child pid wrote the lines of two started logs, and the appender got the same bytes.
    void ExpectStartedAndFiled(pid_t pid) const {
        const std::string strDebug = ReadFile(DebugOutput());
        ExpectStartLines(strDebug, true, pid);
        EXPECT_EQ(ReadFile(AppenderPath()), strDebug);
    }

    // Both lifecycle rounds open the log: one line each when it starts, two when it fails.
    static void ExpectStartLines(const std::string& strText, bool bStarted, pid_t pid) {
        const std::vector<LogLine> lines = quorvane_test::ParseLogLines(strText);
        const size_t nPerRound = bStarted ? 1 : 2;
        ASSERT_EQ(lines.size(), 2 * nPerRound) << strText;
        for (size_t i = 0; i < lines.size(); ++i) {
            const LogLine& line = lines[i];
            EXPECT_EQ(line.nPid, pid) << line.strRaw;
            EXPECT_EQ(line.strFunction, "Quorvane_init_ex") << line.strRaw;
            EXPECT_GT(line.nSourceLine, 0) << line.strRaw;
            const bool bErrorLine = !bStarted && i % 2 == 0;
            const std::string strPrefix = "[" + std::to_string(pid) + "] PUSH   " + (bErrorLine ? "ERROR" : "INFO ") +
                                          "\t<Quorvane_init_ex>\t<" + std::to_string(line.nSourceLine) + ">,";
            const std::string strMessage = bErrorLine   ? "Ravetta_ocx_init failed"
                                           : bStarted ? "Ravetta_ocx_init is :OK"
                                                      : "Ravetta_ocx_init is :ERROR";
            EXPECT_EQ(line.strRaw, strPrefix + strMessage + "\n");
        }
    }

    quorvane_test::TempDir tempDir{"quorvane-dlopen"};
    const std::string strDir = tempDir.Path();
};

}  // namespace

TEST_F(DlopenTest, WithoutConfigurationLinesGoToDebugOutputOnly) {
    pid_t pid = 0;
    ASSERT_EQ(RunInChild([&] { return LifecycleChild(QUORVANE_SHARED_LIBRARY, CwdDir(), DebugOutput()); }, &pid),
              kChildOk);
    ExpectStartLines(ReadFile(DebugOutput()), false, pid);
    EXPECT_FALSE(fs::exists(AppenderPath()));
}

TEST_F(DlopenTest, ConfigurationInCurrentDirectoryFilesTheSameLines) {
    WriteLogConfig(CwdDir());
    pid_t pid = 0;
    ASSERT_EQ(RunInChild([&] { return LifecycleChild(QUORVANE_SHARED_LIBRARY, CwdDir(), DebugOutput()); }, &pid),
              kChildOk);
    ExpectStartedAndFiled(pid);
}

TEST_F(DlopenTest, ConfigurationBesideTheLibraryIsFoundToo) {
    const std::string strLibrary = LibraryCopyWithConfig() + "/libquorvane.so.1";
    pid_t pid = 0;
    ASSERT_EQ(RunInChild([&] { return LifecycleChild(strLibrary, CwdDir(), DebugOutput()); }, &pid), kChildOk);
    ExpectStartedAndFiled(pid);
}

TEST_F(DlopenTest, ConfigurationBesideLibraryLoadedByRelativePathAfterChdir) {
    LibraryCopyWithConfig();  // strDir/lib
    pid_t pid = 0;
    ASSERT_EQ(RunInChild([&] { return LifecycleChild("./lib/libquorvane.so.1", CwdDir(), DebugOutput(), strDir); },
                         &pid),
              kChildOk);
    ExpectStartedAndFiled(pid);
}

TEST_F(DlopenTest, LoadingAndUnloadingWritesNothing) {
    WriteLogConfig(CwdDir());
    pid_t pid = 0;
    const int nResult = RunInChild([&] {
        if (chdir(CwdDir().c_str()) != 0) return static_cast<int>(kChildNoChdir);
        setenv("QUORVANE_DEBUG_OUTPUT", DebugOutput().c_str(), 1);
        void* pLibrary = dlopen(QUORVANE_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) return static_cast<int>(kChildNoLibrary);
        return static_cast<int>(dlclose(pLibrary) == 0 ? kChildOk : kChildUnloadFailed);
    }, &pid);
    ASSERT_EQ(nResult, kChildOk);
    EXPECT_EQ(ReadFile(DebugOutput()), "");
    EXPECT_FALSE(fs::exists(AppenderPath()));
}

// An application that logs which library it loaded: the version of the library, asked
// before anything else, is the text of the header the library was built with, and asking
// writes nothing and starts nothing.
TEST_F(DlopenTest, VersionBeforeAnythingElseIsTheHeadersVersion) {
    pid_t pid = 0;
    const int nResult = RunInChild([&] {
        setenv("QUORVANE_DEBUG_OUTPUT", DebugOutput().c_str(), 1);
        void* pLibrary = dlopen(QUORVANE_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (pLibrary == nullptr) return static_cast<int>(kChildNoLibrary);
        const auto fnVersion = reinterpret_cast<VersionFn>(dlsym(pLibrary, "Quorvane_version"));
        if (fnVersion == nullptr) return static_cast<int>(kChildNoSymbol);
        const char* szVersion = fnVersion();
        const std::string strFromParts = std::to_string(QUORVANE_VERSION_MAJOR) + "." +
                                         std::to_string(QUORVANE_VERSION_MINOR) + "." +
                                         std::to_string(QUORVANE_VERSION_PATCH);
        if (szVersion == nullptr || std::string(szVersion) != QUORVANE_VERSION_STRING ||
            strFromParts != QUORVANE_VERSION_STRING || fnVersion() != szVersion) {
            return static_cast<int>(kChildWrongVersion);
        }
        return static_cast<int>(dlclose(pLibrary) == 0 ? kChildOk : kChildUnloadFailed);
    }, &pid);
    ASSERT_EQ(nResult, kChildOk);
    EXPECT_STREQ(QUORVANE_VERSION_STRING, "1.3.0");
    EXPECT_EQ(ReadFile(DebugOutput()), "");
}
