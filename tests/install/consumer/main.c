// SPDX-License-Identifier: Apache-2.0
/* Starts the library, lists cameras, names an error code and ends the library: what every
 * application of the installed SDK does first. */
#include <stdio.h>
#include <string.h>

#include <vexa/vexa.h>

int main(void) {
    vexa_init("consumer.log");
    vexa_device list[4];
    memset(list, 0, sizeof list);
    int32_t found = vexa_dev_list(list, 4);
    const char *name = vexa_error_name(-1);
    printf("cameras=%d error(-1)=%s\n", (int)found, name != NULL ? name : "(null)");
    vexa_uninit();
    return found >= 0 && name != NULL ? 0 : 1;
}
