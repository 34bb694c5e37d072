// Conversion between UTF-8, which the platform speaks, and the application's narrow code page:
// answers on the way in, the application's texts on the way out.
#pragma once

#include <string>

// Returns a new NUL-terminated array in the code page; release it with delete[].
// Null input gives an empty text.
char* Utf8ToAnsi(const char* szUtf8);

// The same as a string (empty for null input).
std::string Utf8ToAnsiString(const char* szUtf8);

// The application's text in UTF-8 (empty for null input): unchanged when the code page is
// UTF-8, otherwise converted, a byte that cannot be converted becoming "?".
std::string AnsiToUtf8String(const char* szAnsi);
