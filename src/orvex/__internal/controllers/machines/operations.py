"""The ls command of machines: this machine, and the project's machines on the platform."""


def _gpus(gpus):
    if not gpus:
        return "none"
    return ", ".join("{} x{}".format(model, count) for model, count in gpus.items())


def list():  # noqa: A001 - the command's name
    from orvex.__internal.controllers.machines.setup import get_specification
    from orvex.__internal.data.persistance import machines
    from orvex.__internal.utils import log

    stored = machines.get()
    if stored is None:
        log.info("this machine is not registered: orvex connect registers it with a project")
        return
    specification = get_specification()
    disk = specification.get("disk") or {}
    lines = [
        ("uuid", stored.uuid),
        ("project", stored.project_key),
        ("name", specification.get("name")),
        ("os", specification.get("os")),
        ("cpu", specification.get("cpu")),
        ("memory (B)", specification.get("memory")),
        ("gpus", _gpus(specification.get("gpus"))),
        ("disk free (B)", disk.get("free")),
        ("private ip", specification.get("private_ip")),
        ("public ip", specification.get("public_ip")),
    ]
    width = max(len(label) for label, _ in lines)
    for label, value in lines:
        print("{}  {}".format(label.ljust(width), "" if value is None else value))


def list_all(project_key):
    from orvex.__internal.connectors import machines as machines_connector
    from orvex.__internal.controllers.machines.setup import _project_key
    from orvex.__internal.utils import log
    from orvex.__internal.utils.table import print_table

    key = _project_key(project_key)
    listed = machines_connector.list_all(key)
    if not listed:
        log.info("project {} has no machines".format(key))
        return
    rows = []
    for machine in listed:
        specification = machine.get("specification") or {}
        rows.append((machine.get("uuid"), specification.get("name"), specification.get("os"),
                     specification.get("cpu"), _gpus(specification.get("gpus")),
                     "yes" if machine.get("connected") else "no"))
    print_table(["UUID", "NAME", "OS", "CPU", "GPUS", "CONNECTED"], rows)
