/* SPDX-License-Identifier: Apache-2.0 */
/* An application's program as it runs under vexa-sim-run: it links only libvexa and knows
 * nothing of virtual cameras. Each mode exits 0 when the cameras behaved as it expects.
 *   count N  N cameras are listed; each opens and delivers a frame
 *   replug   frames until the camera goes away, then waits for it to come back and
 *            captures from it again (the runner's script unplugs and replugs it)
 *   busy     the camera answers busy: opening it fails, listing still finds it
 *   stall    the stream stalls: the capture ends with the stall error */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vexa/vexa.h>

#define MAX_CAMERAS 8
#define WAIT_S 60 /* ample: a busy machine under sanitizers */

static int fail(const char *what) {
    fprintf(stderr, "sim_consumer: %s\n", what);
    return 1;
}

static int listed(vexa_device *list) {
    memset(list, 0, sizeof(vexa_device) * MAX_CAMERAS);
    return vexa_dev_list(list, MAX_CAMERAS);
}

static void nap(void) {
    const struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, NULL);
}

/* Polls the camera list until it holds `want` cameras; 0 when it never does. */
static int wait_listed(int want) {
    vexa_device list[MAX_CAMERAS];
    const time_t end = time(NULL) + WAIT_S;
    while (time(NULL) < end) {
        if (listed(list) == want) return 1;
        nap();
    }
    return 0;
}

static int one_frame(vexa_device *dev) {
    if (vexa_cap_start(dev) != 1) return 0;
    const int32_t got = vexa_cap_get_frames(dev, 1, NULL, 0, NULL);
    vexa_cap_stop(dev);
    return got == 1;
}

static int count(int want) {
    vexa_device list[MAX_CAMERAS];
    const int n = listed(list);
    if (n != want) {
        fprintf(stderr, "sim_consumer: %d cameras listed, %d expected\n", n, want);
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        if (vexa_dev_open(&list[i]) != &list[i]) return fail("open failed");
        const int ok = one_frame(&list[i]);
        vexa_dev_close(&list[i]);
        if (!ok) return fail("no frame");
    }
    printf("cameras=%d\n", n);
    return 0;
}

static int replug(void) {
    vexa_device dev;
    memset(&dev, 0, sizeof dev);
    if (vexa_dev_open(&dev) != &dev) return fail("open failed");
    if (vexa_cap_start(&dev) != 1) return fail("capture start failed");
    long frames = 0;
    while (vexa_cap_get_frames(&dev, 1, NULL, 0, NULL) == 1)
        ++frames;
    vexa_dev_close(&dev);
    printf("camera went away after %ld frames\n", frames);
    if (!wait_listed(1)) return fail("the camera did not come back");
    memset(&dev, 0, sizeof dev);
    if (vexa_dev_open(&dev) != &dev) return fail("reopen failed");
    const int ok = one_frame(&dev);
    vexa_dev_close(&dev);
    if (!ok) return fail("no frame after the replug");
    printf("camera back\n");
    return 0;
}

static int busy(void) {
    vexa_device list[MAX_CAMERAS];
    if (listed(list) != 1) return fail("the camera is not listed");
    if (vexa_dev_open(&list[0]) == &list[0]) return fail("a busy camera opened");
    printf("open refused: camera busy\n");
    return 0;
}

static int stall(void) {
    vexa_device dev;
    memset(&dev, 0, sizeof dev);
    if (vexa_dev_open(&dev) != &dev) return fail("open failed");
    if (vexa_cap_start(&dev) != 1) return fail("capture start failed");
    int32_t r = 0;
    const time_t end = time(NULL) + WAIT_S;
    while (r >= 0 && time(NULL) < end)
        r = vexa_cap_get_frames(&dev, 1, NULL, 0, NULL);
    vexa_dev_close(&dev);
    if (r != VEXA_ERR_CAP_STALL) {
        fprintf(stderr, "sim_consumer: capture ended with %d, not the stall error\n", r);
        return 1;
    }
    printf("capture stalled: %s\n", vexa_error_name(r));
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return fail("usage: sim_consumer count N | replug | busy | stall");
    vexa_init(NULL);
    int rc = 2;
    if (strcmp(argv[1], "count") == 0 && argc == 3) rc = count(atoi(argv[2]));
    if (strcmp(argv[1], "replug") == 0) rc = replug();
    if (strcmp(argv[1], "busy") == 0) rc = busy();
    if (strcmp(argv[1], "stall") == 0) rc = stall();
    vexa_uninit();
    return rc;
}
