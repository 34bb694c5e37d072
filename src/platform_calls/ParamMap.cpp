// The form fields of a platform call, escaped and joined into the form body.
#include "ParamMap.h"

#include <cassert>

namespace {

// Collects request fields in a map sorted by name and joins them into one form body. The AddParam
// overloads vet their arguments and pass text to Insert; SerializeParams then walks the map and
// escapes names and values byte by byte.
void AppendEscaped(std::string& strOut, const std::string& strText) {
    for (const char c : strText) {
        switch (c) {
            case '%': strOut += "%25"; break;
            case '&': strOut += "%26"; break;
            case '+': strOut += "%2B"; break;
            case '=': strOut += "%3D"; break;
            default: strOut += c; break;
        }
    }
}

}  // namespace

void ParamMap::Insert(const char* szName, std::string strValue) {
    mapParams.emplace(szName, std::move(strValue));  // keeps the first value of a name
}

void ParamMap::AddParam(const char* szName, const char* szValue) {
    assert(szName != nullptr && szValue != nullptr && "PushDataAccess: AddParam needs a name and a value");
    // Repeats the asserted condition because assert vanishes under NDEBUG, and building a
    // std::string from null is undefined.
    if (szName == nullptr || szValue == nullptr) return;
    Insert(szName, szValue);
}

void ParamMap::AddParam(const char* szName, const std::string& strValue) {
    assert(szName != nullptr && "PushDataAccess: AddParam needs a name");
    if (szName == nullptr) return;
    Insert(szName, strValue);
}

void ParamMap::AddParam(const char* szName, int32_t nValue) {
    assert(szName != nullptr && nValue != 0 && "PushDataAccess: AddParam needs a name and a non-zero value");
    if (szName == nullptr || nValue == 0) return;
    Insert(szName, std::to_string(nValue));
}

std::string SerializeParams(const ParamMap& params) {
    std::string strBody;
    for (const auto& field : params.Fields()) {
        // The body is empty only before the first field, as each field adds at least "=".
        if (!strBody.empty()) strBody += '&';
        AppendEscaped(strBody, field.first);
        strBody += '=';
        // The field "tags" with the value "a&b=c" comes out as "tags=a%26b%3Dc".
        AppendEscaped(strBody, field.second);
    }
    return strBody;
}
