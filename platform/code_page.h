// Conversion between UTF-8 and the narrow code page the application works in. Answers from
// the platform arrive in UTF-8 and go to the application in the code page; the application's
// texts go to the platform the other way.
// On Windows the code page is the process's ANSI code page (CP_ACP), converted through UTF-16
// by MultiByteToWideChar and WideCharToMultiByte; a converter of its own takes "CP1252",
// "1252" or "windows-1252". Elsewhere iconv converts, and the code page is named by
// QUORVANE_CODE_PAGE (any ASCII-compatible name iconv knows), read once; default UTF-8.
#pragma once

#include <memory>
#include <string>

// Converts NUL-terminated UTF-8 text (null gives the empty text); the text ends at its first
// NUL. An invalid UTF-8 sequence, or a character the code page cannot represent, becomes "?"
// (never a look-alike). Safe on any thread.
std::string ConvertUtf8ToCodePage(const char* szUtf8);

// Converts NUL-terminated text in the code page to UTF-8 (null gives the empty text); the text
// ends at its first NUL. A byte that cannot be converted becomes "?" (on Windows the code
// page's own replacement). With UTF-8 as the code page the text is returned unchanged. Safe on
// any thread.
std::string ConvertCodePageToUtf8(const char* szText);

// NUL-terminated UTF-8 text checked, not converted (null gives the empty text): well-formed
// text unchanged, each ill-formed subpart "?". For identifiers, which stay UTF-8 whatever the
// code page. Safe on any thread.
std::string WellFormedUtf8(const char* szUtf8);

// The code page name in use: on Windows "CP" and the ANSI code page's number ("UTF-8" when
// that is 65001); elsewhere "UTF-8" when the setting is unset, empty or not usable.
const std::string& CodePageName();

// The process's code page setting when the backend refused it (the conversion then runs as
// UTF-8), otherwise the empty text. The caller reports the refusal; this layer does not log.
const std::string& RefusedCodePageSetting();

// One code page, both directions. The process-wide converter behind the two functions above
// is one of these; tests and benchmarks make their own. Safe to share between threads.
class CCodePageConverter {
public:
    // A name that the backend does not know, or whose encoding is not ASCII-compatible
    // (UTF-16, EBCDIC, ...), gives a UTF-8 converter; Usable() then tells it was refused.
    explicit CCodePageConverter(const std::string& strCodePage);
    ~CCodePageConverter();
    CCodePageConverter(const CCodePageConverter&) = delete;
    CCodePageConverter& operator=(const CCodePageConverter&) = delete;

    // UTF-8 to the code page, as ConvertUtf8ToCodePage.
    std::string Convert(const char* szUtf8);
    // The code page to UTF-8, as ConvertCodePageToUtf8.
    std::string ConvertToUtf8(const char* szText);

    const std::string& Name() const { return strName; }
    bool Usable() const { return bUsable; }

private:
    struct Backend;  // the conversion library's state, one per direction

    std::string strName;  // "UTF-8" for the validating fast path
    bool bUsable = true;
    std::unique_ptr<Backend> pToCodePage;  // null for UTF-8
    std::unique_ptr<Backend> pToUtf8;      // null for UTF-8
};
