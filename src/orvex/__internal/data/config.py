"""Where the local state lives: the system folder and the files inside it.

The system folder is ``~/.orvex`` unless ``ORVEX_HOME`` names another one. Every value is
computed when it is read, so a changed ``ORVEX_HOME`` is seen by the next call.
"""
import os

SETTINGS_FILE_NAME = "settings.json"
DATABASE_FILE_NAME = "orvex.db"
dataset_format_path_name = "default"


def get_system_folder_path():
    home = os.environ.get("ORVEX_HOME")
    if not home:
        home = os.path.join(os.path.expanduser("~"), ".orvex")
    return os.path.abspath(home)


def system_folder_exists():
    return os.path.isdir(get_system_folder_path())


def ensure_system_folder():
    """Creates the system folder when it is missing; only its owner may enter it."""
    path = get_system_folder_path()
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)
    return path


def get_settings_file_path():
    return os.path.join(get_system_folder_path(), SETTINGS_FILE_NAME)


def get_database_file_path():
    return os.path.join(get_system_folder_path(), DATABASE_FILE_NAME)


def load_settings():
    """The settings saved by ``orvex setup``; an empty map when none are saved."""
    import json  # not at load: it costs the console tool's start several milliseconds

    try:
        with open(get_settings_file_path(), encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    return data if isinstance(data, dict) else {}


def save_settings(values):
    """Merges ``values`` into the saved settings (file readable by the owner only)."""
    import json

    data = load_settings()
    data.update(values)
    path = get_settings_file_path()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=4)
    os.chmod(path, 0o600)


def __getattr__(name):
    if name == "system_folder_path":
        return get_system_folder_path()
    if name == "algorithms_usage_shelve_path":
        return os.path.join(get_system_folder_path(), "algorithms_usage")
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
