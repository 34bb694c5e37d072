/**
 * @file
 * A header whose second export and second constant lack documentation: the man page
 * generator and the Doxygen run must both refuse it.
 */
#ifndef UNDOCUMENTED_H
#define UNDOCUMENTED_H

#include <stdint.h>

#define QUORVANE_API

/** Documented. */
#define QUORVANE_E_DOCUMENTED 1
#define QUORVANE_E_UNDOCUMENTED 2

/** Does something. Returns 0. */
QUORVANE_API int32_t Quorvane_documented(void);

QUORVANE_API int32_t Quorvane_undocumented(int32_t nValue);

/* A plain comment, which the reference tools do not read. Returns 0. */
QUORVANE_API int32_t Quorvane_plainComment(void);

#endif
