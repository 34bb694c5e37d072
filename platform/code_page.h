// Conversion from UTF-8 to the narrow code page the application works in (the stand-in for
// MultiByteToWideChar / WideCharToMultiByte with CP_ACP). The code page is named by
// QUORVANE_CODE_PAGE (any ASCII-compatible name iconv knows), read once; default UTF-8.
#pragma once

#include <iconv.h>

#include <mutex>
#include <string>

// Converts NUL-terminated UTF-8 text (null gives the empty text); the text ends at its first
// NUL. An invalid UTF-8 sequence, or a character the code page cannot represent, becomes "?".
// Safe on any thread.
std::string ConvertUtf8ToCodePage(const char* szUtf8);

// The code page name in use ("UTF-8" when the setting is unset, empty or not usable).
const std::string& CodePageName();

// One target code page. The process-wide converter behind ConvertUtf8ToCodePage is one of
// these; tests and benchmarks make their own. Safe to share between threads.
class CCodePageConverter {
public:
    // A name that iconv does not know, or whose encoding is not ASCII-compatible (UTF-16,
    // EBCDIC, ...), gives a UTF-8 converter; Usable() then tells it was refused.
    explicit CCodePageConverter(const std::string& strCodePage);
    ~CCodePageConverter();
    CCodePageConverter(const CCodePageConverter&) = delete;
    CCodePageConverter& operator=(const CCodePageConverter&) = delete;

    std::string Convert(const char* szUtf8);

    const std::string& Name() const { return strName; }
    bool Usable() const { return bUsable; }

private:
    std::string ConvertWith(iconv_t cd, const char* szUtf8) const;

    std::string strName;  // "UTF-8" for the validating fast path
    bool bUsable = true;
    bool bUtf8 = true;
    // One descriptor kept open for reuse; a thread that finds it busy opens its own.
    iconv_t cdShared = reinterpret_cast<iconv_t>(-1);
    std::mutex mutexShared;
};
