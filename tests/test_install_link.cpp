// Installing and linking: "cmake --install" into a temporary prefix, then the example
// application built out of tree against that prefix, once through pkg-config and once
// through find_package(Quorvane), and run, so that it is known to load the installed library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Commands.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using quorvane_test::CommandResult;
using quorvane_test::InstallLibDir;
using quorvane_test::Quote;
using quorvane_test::RunCommand;

// Each test gets its own temporary directory and its own installation, so the tests share no
// installed files and can run in any order.
class InstallAndLink : public ::testing::Test {
protected:
    void SetUp() override {
        strPrefix = strDir + "/prefix";
        strLibDir = strPrefix + "/" + InstallLibDir();
        const CommandResult install =
            RunCommand("cmake --install " + Quote(QUORVANE_BINARY_DIR) + " --prefix " + Quote(strPrefix));
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-installed prefix.
        ASSERT_EQ(install.nExit, 0) << install.strOutput;
    }

    // The example gets its own subdirectory beside the prefix. The returned path of the binary is
    // what ExpectRunsAgainstTheInstalledLibrary takes.
    std::string BuildExample(const std::string& strName, const std::string& strEnv, const std::string& strArgs) {
        return quorvane_test::BuildStandaloneExample(strDir + "/" + strName, strEnv, strArgs);
    }
    void ExpectRunsAgainstTheInstalledLibrary(const std::string& strBinary) {
        quorvane_test::ExpectStandaloneExampleRuns(strBinary, strLibDir);
    }

    // Must stay declared before strDir: members are initialised in declaration order, and strDir
    // takes its value from this one.
    quorvane_test::TempDir tempDir{"quorvane-install"};
    const std::string strDir = tempDir.Path();
    std::string strPrefix;
    std::string strLibDir;
};

TEST_F(InstallAndLink, InstallsHeaderLibraryWithSonameLinksAndBothPackageFiles) {
    EXPECT_TRUE(fs::is_regular_file(strPrefix + "/include/quorvane.h"));
    const fs::path lib = strLibDir;
    // Asserted first because read_symlink throws on something that is not a link.
    ASSERT_TRUE(fs::is_symlink(lib / "libquorvane.so"));
    // The targets are bare file names, so the chain from .so to .so.1 to .so.1.3.0 stays within
    // its directory wherever the prefix lies.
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
    // The captured output keeps the line feed that pkg-config prints.
    EXPECT_EQ(version.strOutput, "1.3.0\n");
    const CommandResult flags = RunCommand(strPkgConfig + "--cflags --libs quorvane");
    EXPECT_EQ(flags.nExit, 0) << flags.strOutput;
    EXPECT_NE(flags.strOutput.find("-lquorvane"), std::string::npos) << flags.strOutput;
    const CommandResult includedir = RunCommand(strPkgConfig + "--variable=includedir quorvane");
    // Cuts that line feed off, as it would otherwise become part of the path; if there is none,
    // substr keeps the whole text.
    std::string strIncludeDir = includedir.strOutput.substr(0, includedir.strOutput.find('\n'));
    // Looks for the header on disk instead of comparing the directory's text, so another spelling
    // of the same path also passes.
    EXPECT_TRUE(fs::exists(fs::path(strIncludeDir) / "quorvane.h")) << strIncludeDir;

    // The platform emulator, when built, comes along and runs from the prefix.
    if (!fs::exists(std::string(QUORVANE_BINARY_DIR) + "/tools/quorvane-platform")) return;
    // Reached only when the build directory holds the tool; running it from the prefix shows that
    // it was installed and can start there.
    const CommandResult emulator = RunCommand(Quote(strPrefix + "/bin/quorvane-platform") + " --help");
    EXPECT_EQ(emulator.nExit, 0) << emulator.strOutput;
}

TEST_F(InstallAndLink, ExampleBuildsAndRunsThroughPkgConfig) {
    // The prefix reaches this build through the environment alone; the CMake argument just selects
    // the pkg-config route.
    const std::string strBinary = BuildExample("through-pkg-config", "PKG_CONFIG_PATH=" + Quote(strLibDir + "/pkgconfig"),
                                               "-DQUORVANE_USE_PKGCONFIG=ON");
    ExpectRunsAgainstTheInstalledLibrary(strBinary);
}

TEST_F(InstallAndLink, ExampleBuildsAndRunsThroughFindPackage) {
    // Here the prefix is a CMake argument and the environment stays empty, so find_package has to
    // locate QuorvaneConfig.cmake below it.
    const std::string strBinary = BuildExample("through-find-package", "", "-DCMAKE_PREFIX_PATH=" + Quote(strPrefix));
    ExpectRunsAgainstTheInstalledLibrary(strBinary);
}

}  // namespace
