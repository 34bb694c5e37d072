// Where Ravetta looks for its configuration file: the current directory, then the library's
// own directory, and a name with a directory part as it stands, with each system's
// separators.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PlatformChild.h"
#include "process_id.h"
#include "ravetta_config.h"

namespace fs = std::filesystem;
using quorvane_test::kPathSeparator;

namespace {

// Runs FindRavettaConfigFile against real files in a temporary tree. The fixture builds the tree
// before each test, enters "current/", and afterwards goes back and deletes it. The tests add
// files step by step and compare the returned text, empty when nothing is found. The current
// directory belongs to the whole process, so these tests cannot share it with others running at
// the same time.
constexpr const char* kName = "log4cxx.properties";

// A fresh directory holding "current/" (made the current directory) and "module/".
class ConfigDirs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart; tests within one program
        // reuse the name, hence the removal first.
        root = fs::temp_directory_path() / ("quorvane-config-" + std::to_string(CurrentProcessId()));
        fs::remove_all(root);
        fs::create_directories(root / "current");
        fs::create_directories(root / "module");
        previous = fs::current_path();
        fs::current_path(root / "current");
    }
    void TearDown() override {
        // Leaves the tree before deleting it, since Windows does not remove a directory that is
        // some process's current one.
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // lookup. It creates no directories; the parent must exist.
    static void Touch(const fs::path& path) { std::ofstream(path) << "log4j.rootLogger=INFO\n"; }
    std::string ModuleDir() const { return (root / "module").string(); }
    std::string InModule(const std::string& strName) const { return ModuleDir() + kPathSeparator + strName; }

    fs::path root;
    fs::path previous;
};

}  // namespace

TEST_F(ConfigDirs, BareNameIsLookedForInTheCurrentDirectoryThenBesideTheLibrary) {
    EXPECT_EQ(FindRavettaConfigFile(kName, ModuleDir()), "");
    Touch(root / "module" / kName);
    EXPECT_EQ(FindRavettaConfigFile(kName, ModuleDir()), InModule(kName));
    // Without a module directory only the current directory counts.
    EXPECT_EQ(FindRavettaConfigFile(kName, ""), "");
    // Now both places hold the file: the current directory wins, and the bare name comes back
    // rather than a full path.
    Touch(root / "current" / kName);
    EXPECT_EQ(FindRavettaConfigFile(kName, ModuleDir()), kName);
}

TEST_F(ConfigDirs, DirectoriesAndEmptyNamesAreNotConfigFiles) {
    // Directories bearing the file's name, so a mere check for existence would wrongly accept
    // them.
    fs::create_directories(root / "current" / kName);
    fs::create_directories(root / "module" / kName);
    EXPECT_EQ(FindRavettaConfigFile(kName, ModuleDir()), "");
    EXPECT_EQ(FindRavettaConfigFile("", ModuleDir()), "");
}

TEST_F(ConfigDirs, NameWithADirectoryPartIsUsedAsItStands) {
    fs::create_directories(root / "current" / "sub");
    Touch(root / "current" / "sub" / kName);
    // Bait for the "missing/" case: a search that fell back to the bare name beside the library
    // would find this file.
    Touch(root / "module" / kName);
    struct PathCase {
        std::string strName;
        std::string strFound;  // empty: not found, and not looked for beside the library
    };
    const PathCase cases[] = {
        {std::string("sub/") + kName, std::string("sub/") + kName},
        {std::string("missing/") + kName, ""},
        {(root / "current" / "sub" / kName).string(), (root / "current" / "sub" / kName).string()},
#if defined(_WIN32)
        {std::string("sub\\") + kName, std::string("sub\\") + kName},
        {std::string("missing\\") + kName, ""},
        {(root / "current" / "sub").string() + "/" + kName, (root / "current" / "sub").string() + "/" + kName},
#endif
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(FindRavettaConfigFile(c.strName, ModuleDir()), c.strFound) << c.strName;
    }
}

#if !defined(_WIN32)
TEST_F(ConfigDirs, BackslashIsAnOrdinaryCharacterOnLinux) {
    const std::string strName = std::string("odd\\") + kName;
    // The file exists in "module/" alone, so it is found only if the backslash does not count as a
    // directory part.
    Touch(root / "module" / strName);
    EXPECT_EQ(FindRavettaConfigFile(strName, ModuleDir()), InModule(strName));
}
#endif
