/* Links the embedded library through its public header alone. */
#include <stdio.h>

#include "quorvane.h"

int main(void) {
    printf("embedded: %s\n", Quorvane_strerror(QUORVANE_E_NOT_REGISTERED));
    return 0;
}
