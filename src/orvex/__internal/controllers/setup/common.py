"""The setup command: prepares the system folder, the settings and the local database, then the
host itself (container engine, GPU container runtime, OpenCV's library) on Debian and Ubuntu."""
import os
import sys


def run(args):
    from orvex.__internal.data import config as data_config
    from orvex.__internal.data.persistance import config as database
    from orvex.__internal.utils import log

    data_config.ensure_system_folder()
    data_config.save_settings({"api_version": args.version, "subfield": args.subfield})
    database.create_tables()
    prepare_host()
    log.info("setup completed")


def prepare_host():
    from orvex.__internal.utils import log

    # Scratch installations (tests, demos) whose host must stay as it is.
    if os.environ.get("ORVEX_SKIP_HOST_SETUP"):
        return
    family = None
    if sys.platform.startswith("linux"):
        from orvex.__internal.utils import system

        family = system.get_linux_distribution_info()[0]
    if family not in ("debian", "ubuntu"):
        log.info("host set-up skipped: only Debian and Ubuntu hosts are prepared; install docker-ce, "
                 "nvidia-container-runtime and OpenCV's GL library yourself")
        return
    from orvex.__internal.controllers.setup import linux

    linux.run_setup()
