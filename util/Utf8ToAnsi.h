// Conversion between UTF-8, which the platform speaks, and the application's narrow code page:
// the texts of parsed answers on the way in, the application's texts on the way out. The
// identifiers an answer carries (client identifier, broker URI, ticket) are not converted:
// the MQTT library takes them, and the topics built from them, in UTF-8 only.
#pragma once

#include <string>

// Returns a new NUL-terminated array in the code page; release it with delete[].
// Null input gives an empty text.
char* Utf8ToAnsi(const char* szUtf8);

// The same as a string (empty for null input).
std::string Utf8ToAnsiString(const char* szUtf8);

// A whole text in the code page: a text read from a parsed answer may hold NUL bytes (a
// "\u0000" escape), which are kept; the pieces between them convert as above.
std::string Utf8TextToAnsi(const std::string& strUtf8);

// An identifier from a parsed answer as the library keeps it: UTF-8, each ill-formed subpart
// "?" (the MQTT library refuses ill-formed text), up to its first NUL like every C text.
std::string Utf8Identifier(const std::string& strUtf8);

// The application's text in UTF-8 (empty for null input): unchanged when the code page is
// UTF-8, otherwise converted, a byte that cannot be converted becoming "?".
std::string AnsiToUtf8String(const char* szAnsi);
