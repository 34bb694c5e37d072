// The form fields of a platform call and their serialisation into the form body.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The form fields of one request: ascending by name (bytes compared as unsigned values), each
// name at most once, the first value kept.
class ParamMap {
public:
    // Values the application supplies. A null name or value is a caller's fault: asserts in
    // debug builds, adds nothing otherwise.
    void AddParam(const char* szName, const char* szValue);
    // Values from the settings and the client identity. A null name: as above.
    void AddParam(const char* szName, const std::string& strValue);
    // Decimal text of nValue; 0 is refused like a null value.
    void AddParam(const char* szName, int32_t nValue);

    const std::map<std::string, std::string>& Fields() const { return mapParams; }

private:
    void Insert(const char* szName, std::string strValue);

    std::map<std::string, std::string> mapParams;
};

// "name=value" pairs joined by "&" in the map's order. In names and values the bytes "%",
// "&", "+" and "=" go out as %25, %26, %2B and %3D, so that no value can add or override a
// field, or arrive altered once the server decodes the form; every other byte is sent as is.
std::string SerializeParams(const ParamMap& params);
