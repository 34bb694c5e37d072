// What the code page backends share: UTF-8 validation, the names that mean UTF-8, and the
// ASCII test a code page must pass.
#pragma once

#include <string>

// What a character or byte that cannot be converted becomes.
constexpr char kCodePageDefaultCharacter = '?';

// Length of the well-formed UTF-8 sequence at p (1 to 4), or minus the length of the maximal
// ill-formed subpart that starts there (1 to 3; it becomes one "?"). Overlong forms,
// surrogates and values above U+10FFFF are ill-formed. *p must not be NUL; the NUL that ends
// the text fails every continuation test, so nothing past it is read.
int Utf8SequenceLength(const unsigned char* p);

// UTF-8 to UTF-8: well-formed text unchanged, each ill-formed subpart replaced by "?".
std::string ValidUtf8Text(const char* szUtf8);

// "UTF-8", "utf8", "Utf_8" and the like.
bool IsUtf8CodePageName(const std::string& strName);

// The printable ASCII characters, space to "~": the library hands converted text to
// byte-oriented code (C strings, form bodies, topics, log lines), so a code page must give
// these back as themselves, both ways.
const std::string& PrintableAscii();
