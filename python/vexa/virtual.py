# SPDX-License-Identifier: Apache-2.0
"""Runs a Python program with virtual cameras: ``python3 -m vexa.virtual [OPTIONS] script.py
[ARGS...]`` (or ``-m module [ARGS...]``).

The program runs under vexa-sim-run, which presents virtual cameras to it through the
umockdev preload; ``vexa.open()`` in it finds them like real ones. Options go to the runner:
``--cameras N``, ``--product epc|pattern``, ``--scene NAME``, ``--fps F``, ``--place BUS-PORT``,
``--fault NAME``, ``--free-running``, ``--full-speed``, ``--quiet`` and the others it takes
(``vexa-sim-run --help``). Without options: one virtual EPC camera on the synthetic scene.

The runner is $VEXA_SIM_RUN_PATH, else the one of this build or installation, else the first
vexa-sim-run on PATH. A program that runs under the runner already (VEXA_SIM_RUN=1) is run
directly. The exit status is the program's.
"""

import os
import runpy
import shutil
import sys

# Runner options that take a value; the others are flags.
_VALUED = {"--cameras", "--place", "--product", "--scene", "--fps", "--fault", "--script",
           "--flash-dir"}

USAGE = "usage: python3 -m vexa.virtual [RUNNER OPTIONS] (script.py | -m module) [ARGS...]"


def runner_path():
    """The vexa-sim-run to use, or None."""
    given = os.environ.get("VEXA_SIM_RUN_PATH")
    if given:
        return given
    try:
        from . import _paths
    except ImportError:
        _paths = None
    if _paths is not None:
        if _paths.SIM_RUNNER and os.access(_paths.SIM_RUNNER, os.X_OK):
            return _paths.SIM_RUNNER
        if _paths.SIM_RUNNER_RELATIVE:
            here = os.path.dirname(os.path.abspath(__file__))
            installed = os.path.normpath(os.path.join(here, _paths.SIM_RUNNER_RELATIVE))
            if os.access(installed, os.X_OK):
                return installed
    return shutil.which("vexa-sim-run")


def split(argv):
    """(runner options, program: [script] or ["-m", module], program arguments)."""
    options = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "-m":
            if i + 1 >= len(argv):
                raise SystemExit(USAGE)
            return options, ["-m", argv[i + 1]], argv[i + 2:]
        if a == "--":
            i += 1
            break
        if not a.startswith("-"):
            break
        options.append(a)
        if a in _VALUED:
            if i + 1 >= len(argv):
                raise SystemExit("vexa.virtual: %s needs a value" % a)
            options.append(argv[i + 1])
            i += 1
        i += 1
    if i >= len(argv):
        raise SystemExit(USAGE)
    return options, [argv[i]], argv[i + 1:]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    options, program, args = split(argv)
    if os.environ.get("VEXA_SIM_RUN") == "1":
        # Under the runner already: the cameras are there.
        sys.argv = [program[-1], *args]
        if program[0] == "-m":
            runpy.run_module(program[1], run_name="__main__", alter_sys=True)
        else:
            sys.path.insert(0, os.path.dirname(os.path.abspath(program[0])))
            runpy.run_path(program[0], run_name="__main__")
        return 0
    runner = runner_path()
    if runner is None:
        sys.stderr.write("vexa.virtual: vexa-sim-run not found (set VEXA_SIM_RUN_PATH, or "
                         "install the package that has it)\n")
        return 127
    command = [runner, *options, "--", sys.executable, *program, *args]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(runner, command)
    return 0  # not reached


if __name__ == "__main__":
    sys.exit(main())
