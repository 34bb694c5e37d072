// Shell commands the tests run (bounded by timeout(1)), and the out-of-tree build of the
// example application against an installed library, which the install and the packaging
// tests share.
#pragma once

#include <string>

namespace quorvane_test {

struct CommandResult {
    int nExit = -1;
    std::string strOutput;  // standard output and standard error
};

// Runs a command through the shell (it may begin with NAME=value settings for its
// environment), bounded by timeout(1) to 300 s, and collects what it writes.
CommandResult RunCommand(const std::string& strCommand);

// The text in single quotes, for a command line (paths without quotes of their own).
std::string Quote(const std::string& str);

// The library directory below the prefix, as this build was configured (lib, lib64, ...).
std::string InstallLibDir();

// Configures and builds examples/standalone into strBuildDir with the extra environment and
// CMake arguments, with this build's C compiler and flags (so that it runs against a
// sanitizer build of the library); test failures when either step fails. Returns the
// binary's path.
std::string BuildStandaloneExample(const std::string& strBuildDir, const std::string& strEnv,
                                   const std::string& strArgs);

// Runs the example built that way: it must load libquorvane.so.1 from strLibDir, print its
// help, and report a registration against a closed loopback port with libcurl's code 7 and
// its sentence.
void ExpectStandaloneExampleRuns(const std::string& strBinary, const std::string& strLibDir,
                                 const std::string& strEnv = "");

}  // namespace quorvane_test
