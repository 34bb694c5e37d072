// Conversion from UTF-8 to the narrow code page the application works in (the stand-in for
// MultiByteToWideChar / WideCharToMultiByte with CP_ACP). The code page is named by
// QUORVANE_CODE_PAGE (any name iconv knows), read once; default UTF-8.
#pragma once

#include <string>

// Converts NUL-terminated UTF-8 text (null gives the empty text); the text ends at its first
// NUL. An invalid UTF-8 sequence, or a character the code page cannot represent, becomes "?".
std::string ConvertUtf8ToCodePage(const char* szUtf8);

// The code page name in use.
const std::string& CodePageName();
