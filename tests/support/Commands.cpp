/*
 * Runs shell commands with a time limit, and with them builds the example program out of tree and
 * checks it. RunCommand starts every process here and hands back exit status and output together,
 * so that a failing expectation can print what the command said. The path that
 * BuildStandaloneExample returns is what ExpectStandaloneExampleRuns takes as its binary.
 */
#include "Commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "LoopbackPorts.h"
#include "quorvane.h"

namespace quorvane_test {

CommandResult RunCommand(const std::string& strCommand) {
    CommandResult result;
    // timeout executes a program and does not parse shell assignments, so env stands between them
    // to take leading NAME=value settings.
    FILE* pPipe = ::popen(("timeout 300 env " + strCommand + " 2>&1").c_str(), "r");
    if (pPipe == nullptr) throw std::runtime_error("popen failed");
    char buffer[4096];
    size_t nRead = 0;
    while ((nRead = std::fread(buffer, 1, sizeof(buffer), pPipe)) > 0) result.strOutput.append(buffer, nRead);
    const int nStatus = ::pclose(pPipe);
    // A run cut off by timeout gives 124, its own exit status; -1 means that the shell did not
    // exit normally.
    result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return result;
}

std::string Quote(const std::string& str) { return "'" + str + "'"; }

std::string InstallLibDir() {
    std::ifstream cache(std::string(QUORVANE_BINARY_DIR) + "/CMakeCache.txt");
    const std::string strKey = "CMAKE_INSTALL_LIBDIR:PATH=";
    // The key must stand at the start of a line: "CMAKE_INSTALL_LIBDIR:PATH=lib64" gives "lib64".
    // A cache that cannot be opened yields no lines, which leads to the default below.
    for (std::string strLine; std::getline(cache, strLine);)
        if (strLine.compare(0, strKey.size(), strKey) == 0) return strLine.substr(strKey.size());
    return "lib";
}

std::string BuildStandaloneExample(const std::string& strBuildDir, const std::string& strEnv,
                                   const std::string& strArgs) {
    const CommandResult configure =
        RunCommand(strEnv + " cmake -S " + Quote(std::string(QUORVANE_SOURCE_DIR) + "/examples/standalone") + " -B " +
                   Quote(strBuildDir) + " " + Quote("-DCMAKE_C_COMPILER=" QUORVANE_TEST_C_COMPILER) + " " +
                   Quote("-DCMAKE_C_FLAGS=" QUORVANE_TEST_C_FLAGS) + " " + strArgs);
    // ASSERT_EQ cannot be used in a function that returns a value, so the build step runs even
    // after a failed configure.
    EXPECT_EQ(configure.nExit, 0) << configure.strOutput;
    const CommandResult build = RunCommand(strEnv + " cmake --build " + Quote(strBuildDir));
    EXPECT_EQ(build.nExit, 0) << build.strOutput;
    return strBuildDir + "/quorvane-listen";
}

void ExpectStandaloneExampleRuns(const std::string& strBinary, const std::string& strLibDir,
                                 const std::string& strEnv) {
    // Leaves only this function when the binary is missing; the caller goes on.
    ASSERT_TRUE(std::filesystem::exists(strBinary));
    const CommandResult ldd = RunCommand(strEnv + " ldd " + Quote(strBinary));
    EXPECT_NE(ldd.strOutput.find(strLibDir + "/libquorvane.so.1"), std::string::npos) << ldd.strOutput;

    const CommandResult help = RunCommand(strEnv + " " + Quote(strBinary) + " --help");
    EXPECT_EQ(help.nExit, 0) << help.strOutput;
    EXPECT_NE(help.strOutput.find("Usage: quorvane-listen"), std::string::npos) << help.strOutput;

    const std::string strUrl = "https://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
    const CommandResult call = RunCommand(strEnv + " -u QUORVANE_DEBUG_OUTPUT " + Quote(strBinary) + " " + strUrl +
                                          " " + strUrl + " appkey appsecret");
    // The expected code is 60000 plus libcurl's 7, a connection that could not be made.
    EXPECT_EQ(call.nExit, 1) << call.strOutput;
    EXPECT_NE(call.strOutput.find(std::string("Quorvane_register failed: 60007: ") + Quorvane_strerror(60007)),
              std::string::npos)
        << call.strOutput;
}

}  // namespace quorvane_test
