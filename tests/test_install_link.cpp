// Installing and linking: "cmake --install" into a temporary prefix, then the example
// application built out of tree against that prefix, once through pkg-config and once
// through find_package(Quorvane), and run, so that it is known to load the installed library.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "LoopbackPorts.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;

struct CommandResult {
    int nExit = -1;
    std::string strOutput;  // standard output and standard error
};

// Runs a command (it may begin with NAME=value settings for its environment), bounded by
// timeout(1), and collects what it writes.
CommandResult RunCommand(const std::string& strCommand) {
    CommandResult result;
    FILE* pPipe = ::popen(("timeout 300 env " + strCommand + " 2>&1").c_str(), "r");
    if (pPipe == nullptr) throw std::runtime_error("popen failed");
    char buffer[4096];
    size_t nRead = 0;
    while ((nRead = std::fread(buffer, 1, sizeof(buffer), pPipe)) > 0) result.strOutput.append(buffer, nRead);
    const int nStatus = ::pclose(pPipe);
    result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return result;
}

std::string Quote(const std::string& str) { return "'" + str + "'"; }

// The library directory under the prefix, as this build was configured (lib, lib64, ...).
std::string InstallLibDir() {
    std::ifstream cache(std::string(QUORVANE_BINARY_DIR) + "/CMakeCache.txt");
    const std::string strKey = "CMAKE_INSTALL_LIBDIR:PATH=";
    for (std::string strLine; std::getline(cache, strLine);)
        if (strLine.compare(0, strKey.size(), strKey) == 0) return strLine.substr(strKey.size());
    return "lib";
}

class InstallAndLink : public ::testing::Test {
protected:
    void SetUp() override {
        strPrefix = strDir + "/prefix";
        strLibDir = strPrefix + "/" + InstallLibDir();
        const CommandResult install =
            RunCommand("cmake --install " + Quote(QUORVANE_BINARY_DIR) + " --prefix " + Quote(strPrefix));
        ASSERT_EQ(install.nExit, 0) << install.strOutput;
    }

    // Configures and builds examples/standalone with the extra arguments and environment;
    // returns the path of the binary. It is compiled with this build's C compiler and flags,
    // so that an application of a sanitizer build loads the sanitizer's runtime first, as
    // the installed library needs.
    std::string BuildExample(const std::string& strName, const std::string& strEnv, const std::string& strArgs) {
        const std::string strBuild = strDir + "/" + strName;
        const std::string strCompiler = std::string(" -DCMAKE_C_COMPILER=") + Quote(QUORVANE_TEST_C_COMPILER) +
                                        " -DCMAKE_C_FLAGS=" + Quote(QUORVANE_TEST_C_FLAGS);
        const CommandResult configure = RunCommand(strEnv + " cmake -S " + Quote(std::string(QUORVANE_SOURCE_DIR) +
                                                                          "/examples/standalone") +
                                            " -B " + Quote(strBuild) + strCompiler + " " + strArgs);
        EXPECT_EQ(configure.nExit, 0) << configure.strOutput;
        const CommandResult build = RunCommand(strEnv + " cmake --build " + Quote(strBuild));
        EXPECT_EQ(build.nExit, 0) << build.strOutput;
        return strBuild + "/quorvane-listen";
    }

    // Runs the built example: its help, and one call path that goes through the installed
    // library (a registration against a closed loopback port fails with libcurl's code 7).
    void ExpectRunsAgainstTheInstalledLibrary(const std::string& strBinary) {
        ASSERT_TRUE(fs::exists(strBinary));
        const CommandResult ldd = RunCommand("ldd " + Quote(strBinary));
        EXPECT_NE(ldd.strOutput.find(strLibDir + "/libquorvane.so.1"), std::string::npos) << ldd.strOutput;

        const CommandResult help = RunCommand(Quote(strBinary) + " --help");
        EXPECT_EQ(help.nExit, 0) << help.strOutput;
        EXPECT_NE(help.strOutput.find("Usage: quorvane-listen"), std::string::npos) << help.strOutput;

        const std::string strUrl = "https://127.0.0.1:" + std::to_string(quorvane_test::UnusedLoopbackPort());
        const CommandResult call = RunCommand("-u QUORVANE_DEBUG_OUTPUT " + Quote(strBinary) + " " + strUrl + " " +
                                       strUrl + " appkey appsecret");
        EXPECT_EQ(call.nExit, 1) << call.strOutput;
        EXPECT_NE(call.strOutput.find("Quorvane_register failed: 60007: cannot connect to the platform"),
                  std::string::npos)
            << call.strOutput;
    }

    quorvane_test::TempDir tempDir{"quorvane-install"};
    const std::string strDir = tempDir.Path();
    std::string strPrefix;
    std::string strLibDir;
};

TEST_F(InstallAndLink, InstallsHeaderLibraryWithSonameLinksAndBothPackageFiles) {
    EXPECT_TRUE(fs::is_regular_file(strPrefix + "/include/quorvane.h"));
    const fs::path lib = strLibDir;
    ASSERT_TRUE(fs::is_symlink(lib / "libquorvane.so"));
    EXPECT_EQ(fs::read_symlink(lib / "libquorvane.so"), "libquorvane.so.1");
    ASSERT_TRUE(fs::is_symlink(lib / "libquorvane.so.1"));
    EXPECT_EQ(fs::read_symlink(lib / "libquorvane.so.1"), "libquorvane.so.1.3.0");
    ASSERT_TRUE(fs::is_regular_file(lib / "libquorvane.so.1.3.0"));
    const CommandResult soname = RunCommand("readelf -d " + Quote((lib / "libquorvane.so.1.3.0").string()));
    EXPECT_NE(soname.strOutput.find("Library soname: [libquorvane.so.1]"), std::string::npos) << soname.strOutput;

    EXPECT_TRUE(fs::is_regular_file(lib / "cmake/Quorvane/QuorvaneConfig.cmake"));
    EXPECT_TRUE(fs::is_regular_file(lib / "cmake/Quorvane/QuorvaneConfigVersion.cmake"));
    // The pkg-config file resolves to this prefix although the build was configured for
    // another one.
    const std::string strPkgConfig = "PKG_CONFIG_PATH=" + Quote(strLibDir + "/pkgconfig") + " pkg-config ";
    const CommandResult version = RunCommand(strPkgConfig + "--modversion quorvane");
    EXPECT_EQ(version.strOutput, "1.3.0\n");
    const CommandResult flags = RunCommand(strPkgConfig + "--cflags --libs quorvane");
    EXPECT_EQ(flags.nExit, 0) << flags.strOutput;
    EXPECT_NE(flags.strOutput.find("-lquorvane"), std::string::npos) << flags.strOutput;
    const CommandResult includedir = RunCommand(strPkgConfig + "--variable=includedir quorvane");
    std::string strIncludeDir = includedir.strOutput.substr(0, includedir.strOutput.find('\n'));
    EXPECT_TRUE(fs::exists(fs::path(strIncludeDir) / "quorvane.h")) << strIncludeDir;

    // The platform emulator, when built, comes along and runs from the prefix.
    if (!fs::exists(std::string(QUORVANE_BINARY_DIR) + "/tools/quorvane-platform")) return;
    const CommandResult emulator = RunCommand(Quote(strPrefix + "/bin/quorvane-platform") + " --help");
    EXPECT_EQ(emulator.nExit, 0) << emulator.strOutput;
}

TEST_F(InstallAndLink, ExampleBuildsAndRunsThroughPkgConfig) {
    const std::string strBinary = BuildExample("through-pkg-config", "PKG_CONFIG_PATH=" + Quote(strLibDir + "/pkgconfig"),
                                               "-DQUORVANE_USE_PKGCONFIG=ON");
    ExpectRunsAgainstTheInstalledLibrary(strBinary);
}

TEST_F(InstallAndLink, ExampleBuildsAndRunsThroughFindPackage) {
    const std::string strBinary = BuildExample("through-find-package", "", "-DCMAKE_PREFIX_PATH=" + Quote(strPrefix));
    ExpectRunsAgainstTheInstalledLibrary(strBinary);
}

}  // namespace
