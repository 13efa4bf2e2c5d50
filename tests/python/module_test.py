# SPDX-License-Identifier: Apache-2.0
"""The package without a camera: its names against the type stubs, help(), the errors and
the settings that need no camera."""

import ast
import os
import pickle
import pydoc

import pytest

import vexa
from vexa import _vexa


def stub_names():
    path = os.path.join(os.path.dirname(_vexa.__file__), "_vexa.pyi")
    tree = ast.parse(open(path).read())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, tree


def test_stubs_describe_every_native_name():
    names, tree = stub_names()
    native = {n for n in dir(_vexa) if not n.startswith("__")}
    assert native - names == set(), "names without stubs"
    assert names - native == set(), "stubs of names the module does not have"
    # Members of each class, too.
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        stubbed = {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
        stubbed |= {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
        real = {m for m in dir(getattr(_vexa, node.name)) if not m.startswith("_")}
        assert real - stubbed == set(), node.name
        assert {s for s in stubbed if not s.startswith("_")} - real == set(), node.name


def test_package_exports_the_native_names_with_docstrings():
    for name in vexa.__all__:
        obj = getattr(vexa, name)
        if callable(obj):
            assert obj.__doc__, name
    text = pydoc.render_doc(vexa, renderer=pydoc.plaintext)
    for name in ("open", "cameras", "Frame", "distance", "points", "stream", "Error"):
        assert name in text
    assert vexa.__version__ == vexa.library_version()
    assert vexa.STATUS_LOW == pytest.approx(65.3) and vexa.STATUS_HIGH == pytest.approx(65.5)


def test_errors_carry_message_code_and_call():
    e = vexa.CaptureError("the stream failed", -5, "vexa_cap_get_frame")
    assert isinstance(e, vexa.Error)
    assert (str(e), e.message, e.code, e.call) == ("the stream failed", "the stream failed", -5,
                                                   "vexa_cap_get_frame")
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is vexa.CaptureError and again.code == -5
    assert issubclass(vexa.SettingsError, ValueError)
    for name in ("NoCameraError", "NoPermissionError", "OpenError", "ClosedError",
                 "SettingsError", "CaptureError", "FrameTimeoutError", "ConversionError",
                 "RecordingError"):
        assert issubclass(getattr(vexa, name), vexa.Error)


def test_no_camera():
    assert vexa.cameras() == []
    for place in (None, "1-3", (1, 3)):
        with pytest.raises(vexa.NoCameraError):
            vexa.open(place)


@pytest.mark.parametrize("call", [
    lambda: vexa.open("three"),
    lambda: vexa.open("1-"),
    lambda: vexa.open(3),
    lambda: vexa.set_log_levels(console="loud"),
    lambda: vexa.set_log_levels(file=6),
    lambda: vexa.set_log_levels(usb=-1),
    lambda: vexa.set_log_console("printer"),
])
def test_bad_arguments_raise_settings_errors(call):
    with pytest.raises(vexa.SettingsError):
        call()


def test_logging_settings():
    vexa.cameras()  # the library runs
    with pytest.raises(vexa.SettingsError):
        vexa.set_log_file("elsewhere.log")
    vexa.set_log_levels(console="error", file="trace")
    assert vexa.log_levels()[:2] == (4, 0)
    vexa.set_log_levels(usb=5)
    assert vexa.log_levels() == (4, 0, 5)
    vexa.set_log_console("stdout")
    vexa.set_log_console("stderr")
    assert os.path.exists(os.path.join(os.environ.get("VEXA_TEST_WORK", "."), "vexa.log"))
