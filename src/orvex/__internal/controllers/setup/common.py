"""The setup command: prepares the system folder, the settings and the local database."""


def run(args):
    from orvex.__internal.data import config as data_config
    from orvex.__internal.data.persistance import config as database
    from orvex.__internal.utils import log

    data_config.ensure_system_folder()
    data_config.save_settings({"api_version": args.version, "subfield": args.subfield})
    database.create_tables()
    log.info("setup completed")
