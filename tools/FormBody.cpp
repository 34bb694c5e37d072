/*
 * Turns a posted form body back into names and values, refusing whatever does not fit the format.
 * DecodeFormBody cuts the body at "&" and each piece at its first "=", and only then has Unescape
 * decode both halves, so an escaped separator inside a value is not taken for a real one. After a
 * failure the fields may hold the pieces decoded so far, so they count only when the result is
 * true.
 */
#include "FormBody.h"

namespace qvplatform {

namespace {

// Undoes the library's escaping. Only the four escapes it produces are accepted (hex digits
// in either case); a "%" followed by anything else was not written by the library.
bool Unescape(const std::string& strIn, std::string& strOut, std::string& strError) {
    strOut.clear();
    for (size_t i = 0; i < strIn.size(); ++i) {
        if (strIn[i] != '%') {
            strOut += strIn[i];
            continue;
        }
        // At the end of the text substr gives fewer characters or none, so a cut-off "%" or "%2"
        // ends as a bad escape.
        std::string strCode = strIn.substr(i + 1, 2);
        for (char& c : strCode) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        if (strCode == "25") strOut += '%';
        else if (strCode == "26") strOut += '&';
        else if (strCode == "2B") strOut += '+';
        else if (strCode == "3D") strOut += '=';
        else {
            strError = "bad escape \"%" + strIn.substr(i + 1, 2) + "\" in the form body";
            return false;
        }
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    return true;
}

}  // namespace

// An empty result may also be a field sent empty; Has tells the two apart.
std::string FormFields::Get(const std::string& strName) const {
    auto it = mapValues.find(strName);
    return it == mapValues.end() ? std::string() : it->second;
}

bool DecodeFormBody(const std::string& strBody, FormFields& fields, std::string& strError) {
    fields.mapValues.clear();
    // Without this, the loop would see one empty piece and refuse it for lacking "=".
    if (strBody.empty()) return true;
    size_t nStart = 0;
    while (true) {
        const size_t nEnd = strBody.find('&', nStart);
        const std::string strPiece =
            strBody.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        // The first "=" separates, so "a=b=c" is the name "a" with the value "b=c".
        const size_t nEq = strPiece.find('=');
        if (nEq == std::string::npos) {
            strError = "form field \"" + strPiece + "\" has no \"=\"";
            return false;
        }
        std::string strName, strValue;
        if (!Unescape(strPiece.substr(0, nEq), strName, strError) ||
            !Unescape(strPiece.substr(nEq + 1), strValue, strError))
            return false;
        if (strName.empty()) {
            strError = "form field without a name";
            return false;
        }
        // emplace keeps the first value and reports false for a name already there, compared in
        // its decoded form.
        if (!fields.mapValues.emplace(strName, strValue).second) {
            strError = "form field \"" + strName + "\" given twice";
            return false;
        }
        if (nEnd == std::string::npos) break;
        nStart = nEnd + 1;
    }
    return true;
}

}  // namespace qvplatform
