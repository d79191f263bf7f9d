"""The lab's extras (velmora[lab]): which of them an ImportError lacks, and
how to install them."""
import re


def lab_extras():
    """The distributions of the lab extra (velmora[lab]), by import name."""
    from importlib import metadata
    try:
        wanted = metadata.requires("velmora") or ()
    except metadata.PackageNotFoundError:   # not installed as a distribution: no hint to give
        return set()
    names = set()
    for req in wanted:
        name, _, marker = req.partition(";")
        if re.search(r"""extra\s*==\s*["']lab["']""", marker):
            names.add(re.match(r"\s*([A-Za-z0-9_.-]*)", name).group(1).lower())
    return names


def missing_extra(error):
    """The lab extra's module an ImportError lacks, or None."""
    name = (getattr(error, "name", None) or "").split(".")[0].lower()
    return name if isinstance(error, ModuleNotFoundError) and name in lab_extras() else None


INSTALL_EXTRAS = "pip install 'velmora[lab]'"
