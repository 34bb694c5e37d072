// Where Ravetta finds its configuration file, on Linux and on Windows.
#pragma once

#include <string>

// A name with a directory part (a "/"; on Windows also a "\" or a drive "X:") is used as it
// stands. A bare name is looked for in the current directory, then in strModuleDir (the
// library's own directory; skipped when empty). Returns the path of the first readable
// regular file found, or the empty text.
std::string FindRavettaConfigFile(const std::string& strName, const std::string& strModuleDir);
