// Exported platform operations (placeholder bodies until the platform access module lands).
#include "quorvane.h"

extern "C" {
// Answers the platform operations with one fixed code, QUORVANE_E_TRANSPORT_BASE + 2, without
// looking at an argument or sending a request. The output pointers of the alias, tags and grant
// calls are not written, so callers must not expect a buffer there.
QUORVANE_API int32_t Quorvane_register(const char*, const char*) { return QUORVANE_E_TRANSPORT_BASE + 2; }
QUORVANE_API int32_t Quorvane_setAlias(const char*) { return QUORVANE_E_TRANSPORT_BASE + 2; }
QUORVANE_API int32_t Quorvane_getAlias(char**, int32_t*) { return QUORVANE_E_TRANSPORT_BASE + 2; }
QUORVANE_API int32_t Quorvane_setTags(const char*) { return QUORVANE_E_TRANSPORT_BASE + 2; }
QUORVANE_API int32_t Quorvane_getTags(char**, int32_t*) { return QUORVANE_E_TRANSPORT_BASE + 2; }
QUORVANE_API int32_t Quorvane_grantPrivate(const char*, const char*, char**, int32_t*) {
    return QUORVANE_E_TRANSPORT_BASE + 2;
}
QUORVANE_API int32_t Quorvane_revokePrivate(const char*, const char*) { return QUORVANE_E_TRANSPORT_BASE + 2; }
}
