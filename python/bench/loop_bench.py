#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A Python loop over a 30-fps stream that converts every frame to distance and points,
beside the same loop in C++ (vexa_py_loop_bench, run as a child after the Python loop has
closed the camera): the rate each keeps and the CPU time per frame of the loop's thread and
of the whole process. Both take the frames of the same virtual EPC camera of vexa-sim-run:

    PYTHONPATH=<build>/python python3 -m vexa.virtual loop_bench.py [--frames N] \\
        [--cxx <build>/python/bench/vexa_py_loop_bench] [--wait-only]
"""

import argparse
import resource
import subprocess
import time

import vexa


def process_cpu_s():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--cxx", help="the C++ loop to run beside it")
    parser.add_argument("--wait-only", action="store_true",
                        help="take the frames without converting them (both loops)")
    args = parser.parse_args()
    vexa.set_log_file("loop_bench.log")
    with vexa.open() as cam:
        stream = cam.stream(timeout=5.0)
        # The stream settles, and the loop's one-time costs (the first decodes' buffers, the
        # frame buffers' pool filling) fall before the measurement, as in the C++ loop.
        for _ in range(5):
            f = next(stream)
            if not args.wait_only:
                d = f.distance
                f.points()
        t0, p0, w0 = time.thread_time(), process_cpu_s(), time.monotonic()
        points = 0
        for _ in range(args.frames):
            f = next(stream)
            if not args.wait_only:
                d = f.distance
                points += f.points().shape[0]
        wall = time.monotonic() - w0
        thread_ms = (time.thread_time() - t0) * 1e3 / args.frames
        process_ms = (process_cpu_s() - p0) * 1e3 / args.frames
        stream.close()
    print("Python: %d frames at %.2f fps; CPU per frame: loop thread %.3f ms, process %.3f ms"
          " (%d points)" % (args.frames, args.frames / wall, thread_ms, process_ms,
                            points // args.frames))
    if args.cxx:
        cmd = [args.cxx, str(args.frames)] + (["wait-only"] if args.wait_only else [])
        subprocess.run(cmd, check=True)  # the runner's camera, through the same environment


if __name__ == "__main__":
    main()
