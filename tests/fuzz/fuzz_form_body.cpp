// libFuzzer target: form fields of any bytes, added through the three adders, serialised
// into a body and decoded again by the platform emulator's decoder. Decoding what was
// serialised must give back exactly the fields that were kept (first value of a name), and
// nothing else.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "FormBody.h"
#include "ParamMap.h"

namespace {

[[noreturn]] void Fail(const char* szWhat, const std::string& strBody, const std::string& strDetail) {
    std::fprintf(stderr, "form body: %s\nbody: %s\n%s\n", szWhat, strBody.c_str(), strDetail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzedDataProvider provider(pData, nSize);
    ParamMap params;
    std::map<std::string, std::string> mapExpected;
    for (int nField = 0; nField < 16 && provider.remaining_bytes() > 0; ++nField) {
        // Names reach the adders as C texts; the library's own names are never empty.
        const std::string strName = provider.ConsumeRandomLengthString(24).c_str();
        if (strName.empty()) continue;
        switch (provider.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: {  // a text of the application's, up to its NUL
                const std::string strValue = provider.ConsumeRandomLengthString(64).c_str();
                params.AddParam(strName.c_str(), strValue.c_str());
                mapExpected.emplace(strName, strValue);
                break;
            }
            case 1: {  // a string from the settings or the identity, any bytes but NUL
                std::string strValue = provider.ConsumeRandomLengthString(64);
                strValue = strValue.c_str();
                params.AddParam(strName.c_str(), strValue);
                mapExpected.emplace(strName, strValue);
                break;
            }
            default: {  // a number; 0 is refused and not tried here (it asserts in debug builds)
                const int32_t nValue = provider.ConsumeIntegral<int32_t>();
                if (nValue == 0) break;
                params.AddParam(strName.c_str(), nValue);
                mapExpected.emplace(strName, std::to_string(nValue));
                break;
            }
        }
    }

    const std::string strBody = SerializeParams(params);
    qvplatform::FormFields decoded;
    std::string strError;
    if (!qvplatform::DecodeFormBody(strBody, decoded, strError)) Fail("does not decode", strBody, strError);
    if (decoded.mapValues.size() != mapExpected.size()) Fail("field count differs", strBody, "");
    for (const auto& field : mapExpected) {
        auto it = decoded.mapValues.find(field.first);
        if (it == decoded.mapValues.end()) Fail("field missing", strBody, field.first);
        if (it->second != field.second) Fail("value differs", strBody, field.first + " = " + field.second);
    }
    return 0;
}
