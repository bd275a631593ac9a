"""Settings of the platform API. Environment variables override the defaults."""
import os

DEFAULT_API_BASE_URL = "https://api.orvex.example"
DEFAULT_SHARED_LINK_BASE_URL = "https://docs.google.com"
# The API version an installation speaks until `orvex setup --version` saves another one.
DEFAULT_API_VERSION = "1"
CONTACT_EMAIL = os.environ.get("ORVEX_CONTACT_EMAIL", "support@orvex.example")
SIGNUP_URL = os.environ.get("ORVEX_SIGNUP_URL", "https://orvex.example/signup")


def __getattr__(name):
    if name == "API_BASE_URL":
        return os.environ.get("ORVEX_API_BASE_URL") or DEFAULT_API_BASE_URL
    if name == "SHARED_LINK_BASE_URL":
        # The file-sharing service's download host, for shared-link downloads.
        return os.environ.get("ORVEX_SHARED_LINK_BASE_URL") or DEFAULT_SHARED_LINK_BASE_URL
    if name == "VERSION":
        from orvex.__internal.data import config as data_config

        return data_config.load_settings().get("api_version", DEFAULT_API_VERSION)
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
