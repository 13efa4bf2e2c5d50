/* SPDX-License-Identifier: Apache-2.0 */
/* A test program with its own virtual cameras through libvexa-sim: two cameras made before
 * libvexa starts, seen by it, one unplugged, both destroyed with the testbed first. */
#include <stdio.h>

#include <vexa/vexa.h>
#include <vexa/vexa_sim.h>

int main(void) {
    vexa_sim_testbed *tb = vexa_sim_testbed_create();
    if (tb == NULL) {
        fprintf(stderr, "testbed: %s\n", vexa_sim_last_error());
        return 1;
    }
    vexa_sim_camera *a = vexa_sim_camera_add(tb, NULL);
    vexa_sim_camera *b = vexa_sim_camera_add(tb, NULL);
    if (a == NULL || b == NULL) {
        fprintf(stderr, "camera: %s\n", vexa_sim_last_error());
        return 1;
    }
    vexa_init(NULL);
    vexa_device list[4] = {0};
    const int before = vexa_dev_list(list, 4);
    vexa_sim_camera_unplug(b);
    const int after = vexa_dev_list(list, 4);
    vexa_uninit();
    vexa_sim_testbed_destroy(tb);
    vexa_sim_camera_destroy(a);
    vexa_sim_camera_destroy(b);
    printf("listed=%d,%d\n", before, after);
    return before == 2 && after == 1 ? 0 : 1;
}
