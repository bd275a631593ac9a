"""The ls, ps, remove and kill commands of algorithms."""
import os
import shutil


class AlgorithmNotInstalled(Exception):
    pass


def list_installed():
    from orvex.__internal.data.persistance.config import session
    from orvex.__internal.data.persistance.models import Algorithm
    from orvex.__internal.utils import log
    from orvex.__internal.utils.table import print_table

    rows = session.query(Algorithm).order_by(Algorithm.name).all()
    if not rows:
        log.info("no algorithms installed")
        return
    print_table(["NAME", "FIELD", "SUBFIELD", "LABEL FORMAT"],
                [(r.name, r.field_name, r.subfield_name, r.label_format) for r in rows])


def list_running():
    from orvex.__internal.utils import log
    from orvex.__internal.utils.docker import container
    from orvex.__internal.utils.table import print_table

    running = container.get_all_algorithms_running()
    if not running:
        log.info("no algorithms running")
        return
    print_table(["ID", "NAME"], [(entry["id"], entry["name"]) for entry in running])


def remove_algorithm(args):
    from orvex.__internal.controllers.algorithm.setup import get_algorithm_folder_path
    from orvex.__internal.data.algorithm import usage
    from orvex.__internal.data.persistance import algorithms
    from orvex.__internal.utils import log
    from orvex.__internal.utils.docker import container, image

    name = args.algorithm_name
    record = algorithms.get(name) if name else None
    if record is None:
        raise AlgorithmNotInstalled("{} is not installed.\n\n    Usage: orvex remove NAME\n".format(
            name if name else "no algorithm named"))
    for entry in container.get_all_algorithms_running():
        if entry["name"] == name:
            container.kill_algorithm(entry["id"])
    image.remove(name)
    folder = get_algorithm_folder_path(name)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    shelf = usage.get_shelve()
    if shelf is not None and record.field_name in shelf.keys():
        field = shelf[record.field_name]
        field.get(record.subfield_name, {}).pop(name, None)
        shelf[record.field_name] = field
    algorithms.delete(name)
    log.success("{} removed".format(name))


def kill_algorithm(args):
    from orvex.__internal.utils import log
    from orvex.__internal.utils.docker import container

    if args.algorithm_id is not None:
        container.kill_algorithm(args.algorithm_id)
        return
    if not container.get_all_algorithms_running():
        log.info("no algorithms running")
        return
    container.kill_all_algorithms()
