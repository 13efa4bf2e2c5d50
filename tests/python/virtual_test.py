# SPDX-License-Identifier: Apache-2.0
"""python3 -m vexa.virtual: its argument split, the missing runner, and a program that runs
under the runner already."""

import os
import subprocess
import sys

import pytest

from vexa import virtual


@pytest.mark.parametrize("argv,expected", [
    (["s.py"], ([], ["s.py"], [])),
    (["s.py", "--fps", "5"], ([], ["s.py"], ["--fps", "5"])),
    (["--cameras", "2", "--quiet", "s.py", "a"], (["--cameras", "2", "--quiet"], ["s.py"], ["a"])),
    (["--fps", "10", "-m", "pkg.mod", "x"], (["--fps", "10"], ["-m", "pkg.mod"], ["x"])),
    (["--free-running", "--", "-odd.py"], (["--free-running"], ["-odd.py"], [])),
])
def test_split(argv, expected):
    assert virtual.split(argv) == expected


@pytest.mark.parametrize("argv", [[], ["--cameras"], ["--quiet"], ["-m"]])
def test_split_refuses_a_missing_program(argv):
    with pytest.raises(SystemExit):
        virtual.split(argv)


def run_virtual(tmp_path, env, *args):
    script = tmp_path / "prog.py"
    script.write_text("import sys, vexa\nprint('ran', sys.argv[1:], vexa.__version__)\n"
                      "sys.exit(3)\n")
    return subprocess.run([sys.executable, "-m", "vexa.virtual", *args, str(script), "x"],
                          env=env, capture_output=True, text=True, timeout=60)


def test_under_the_runner_already_the_program_runs_directly(tmp_path):
    env = dict(os.environ, VEXA_SIM_RUN="1")
    r = run_virtual(tmp_path, env, "--cameras", "2")
    assert r.returncode == 3 and "ran ['x']" in r.stdout


def test_without_a_runner(tmp_path):
    env = dict(os.environ, VEXA_SIM_RUN_PATH="", PATH="/nonexistent")
    env.pop("VEXA_SIM_RUN", None)
    if virtual.runner_path() is not None and "VEXA_SIM_RUN_PATH" not in os.environ:
        pytest.skip("this build has a runner")
    r = run_virtual(tmp_path, env)
    assert r.returncode == 127 and "vexa-sim-run not found" in r.stderr
