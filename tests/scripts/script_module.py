"""Loads one of the project's scripts (a Python file without the .py suffix) as a module, so that the
tests can call its functions directly."""

import importlib.machinery
import types


def load_script(name, path):
    """The script at `path` run as module `name`."""
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = types.ModuleType(name)
    module.__file__ = path
    module.__loader__ = loader
    loader.exec_module(module)
    return module
