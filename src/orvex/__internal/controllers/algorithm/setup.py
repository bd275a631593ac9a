"""The install command: an algorithm's image, its weights, its record and its usage entry."""
import os

USAGE = "\n\n    Usage: orvex install NAME [-v VERSION] [-w WEIGHTS ...]\n"


class AlgorithmInstallError(Exception):
    pass


def get_algorithm_folder_path(algorithm_name):
    from orvex.__internal.data import config as data_config

    return os.path.join(data_config.get_system_folder_path(), "algorithms", algorithm_name)


def _plain_name(text):
    """True for a name that is one path component of its own."""
    return (
        isinstance(text, str) and text not in ("", ".", "..") and "/" not in text and "\\" not in text
        and "\0" not in text
    )


def _chosen_weights(info, requested):
    offered = {w.get("name"): w for w in info.get("weights") or [] if isinstance(w, dict)}
    chosen = []
    for name in requested or []:
        if name not in offered:
            listed = ", ".join(sorted(str(n) for n in offered)) or "none"
            raise AlgorithmInstallError(
                "{} offers no weights named {} (offered: {})".format(info["name"], name, listed))
        weights = offered[name]
        if not _plain_name(weights.get("file_name")) or not isinstance(weights.get("url"), str):
            raise AlgorithmInstallError("the platform gave an unusable file for the weights {}".format(name))
        chosen.append(weights)
    return chosen


async def install(args):
    from orvex.__internal.connectors import algorithm as algorithm_connector
    from orvex.__internal.data.algorithm import usage
    from orvex.__internal.utils import http, log
    from orvex.__internal.utils.docker import image

    name = args.algorithm_name
    if not _plain_name(name):
        raise AlgorithmInstallError("please, name the algorithm to install." + USAGE)
    info = algorithm_connector.get(name)
    versions = [str(v) for v in info.get("versions") or []]
    version = args.version if args.version is not None else info.get("default_version")
    if version is None or str(version) not in versions:
        raise AlgorithmInstallError("{} has no version {} (available: {})".format(
            name, version, ", ".join(versions) or "none"))
    weights = _chosen_weights(info, args.weights)
    # Checked before anything changes: the entry is written last and must not fail then.
    if usage.get_shelve() is None:
        from orvex.__internal.data import config as data_config

        raise AlgorithmInstallError("the usage shelf {} cannot be opened: move it away and install again".format(
            data_config.algorithms_usage_shelve_path))

    log.info("pulling {} version {}...".format(name, version))
    image.pull(name, str(version))

    weights_folder = os.path.join(get_algorithm_folder_path(name), "weights")
    fetched = []
    try:
        for entry in weights:
            os.makedirs(weights_folder, exist_ok=True)
            destination = os.path.join(weights_folder, entry["file_name"])
            log.info("downloading the weights {}...".format(entry["name"]))
            fetched.append(destination)
            try:
                await http.download_file_from_url(entry["url"], destination, resume=False)
            except Exception as error:
                # The download turns Ctrl-C into its own error; the command reports it as a cancel.
                if type(error) is Exception and str(error) == "download cancelled":
                    raise KeyboardInterrupt from None
                raise
    except BaseException:
        # An interrupted or failed install leaves no half-written weights behind.
        for path in fetched:
            if os.path.exists(path):
                os.remove(path)
        raise

    _save(name, info)
    log.success("{} installed".format(name))


def _save(name, info):
    from orvex.__internal.data.algorithm import usage
    from orvex.__internal.data.persistance import algorithms

    algorithms.save(name, info.get("field_name"), info.get("subfield_name"), info.get("label_format"))
    usage.get_usage_from_shelve(algorithms.get(name))
