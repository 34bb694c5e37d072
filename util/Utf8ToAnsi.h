// Conversion of platform answers from UTF-8 to the application's narrow code page.
#pragma once

#include <string>

// Returns a new NUL-terminated array in the code page; release it with delete[].
// Null input gives an empty text.
char* Utf8ToAnsi(const char* szUtf8);

// The same as a string (empty for null input).
std::string Utf8ToAnsiString(const char* szUtf8);
