"""Stand-ins for package modules that have not landed yet, installed only where the real module
cannot be imported. Each offers just what the modules under test call."""
import importlib
import sys
import types


def _log():
    module = types.ModuleType("orvex.__internal.utils.log")

    def info(text, start=""):
        print(start + "[orvex] " + text)

    def error(text, start=""):
        print(start + "[orvex] ERROR: " + text)

    module.info, module.error = info, error
    return module


_STAND_INS = {
    "orvex.__internal.utils.system": lambda: types.ModuleType("orvex.__internal.utils.system"),
    "orvex.__internal.utils.log": _log,
    "orvex.__internal.data.persistance.accounts": lambda: types.SimpleNamespace(at_least_one_exists=lambda: False),
    "orvex.__internal.data.user.authentication": lambda: types.SimpleNamespace(get_authorization_token=lambda: None),
}


def install():
    for name, make in _STAND_INS.items():
        try:
            importlib.import_module(name)
        except ImportError:
            sys.modules[name] = make()
