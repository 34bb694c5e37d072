// The form body the library posts: fields "name=value" joined by "&", in which the library
// percent-encodes exactly the bytes that would break the format ("%" "&" "+" "=" as %25 %26
// %2B %3D) and sends every other byte as it is (spaces, UTF-8, control bytes included).
#pragma once

#include <map>
#include <string>

namespace qvplatform {

struct FormFields {
    std::map<std::string, std::string> mapValues;

    bool Has(const std::string& strName) const { return mapValues.count(strName) != 0; }
    // The value, or the empty text when the field is absent.
    std::string Get(const std::string& strName) const;
};

// Decodes strBody into fields. Returns false with a reason in strError for a piece without
// "=", an escape other than the four above, or a field name given twice.
bool DecodeFormBody(const std::string& strBody, FormFields& fields, std::string& strError);

}  // namespace qvplatform
