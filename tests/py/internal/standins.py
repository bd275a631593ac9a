"""Stand-ins for the account and token stores until they land, installed only where the real
module cannot be imported. Tests that need a stored account set their own on the http module."""
import importlib
import sys
import types

_STAND_INS = {
    "orvex.__internal.data.persistance.accounts": lambda: types.SimpleNamespace(at_least_one_exists=lambda: False),
    "orvex.__internal.data.user.authentication": lambda: types.SimpleNamespace(get_authorization_token=lambda: None),
}


def install():
    for name, make in _STAND_INS.items():
        try:
            importlib.import_module(name)
        except ImportError:
            sys.modules[name] = make()
