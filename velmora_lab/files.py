"""Files written whole or not at all: the lab's output and the stand-in host's
table files (host/ imports this; the lab never imports host/)."""
import os
import pathlib
import tempfile

# Read once, at import: os.umask can only be read by setting it, which would
# race with files that other threads create meanwhile.
_UMASK = os.umask(0o022)
os.umask(_UMASK)


def write_atomic(path, data):
    """Write bytes to a temporary file beside ``path`` and move it into place,
    so that a reader never sees a half-written file; on any failure (Ctrl-C
    included) the temporary file is removed. The file gets the mode a plain
    open() would give it (0666 less the umask), not mkstemp's private 0600."""
    path = pathlib.Path(path)
    fd, tmp = tempfile.mkstemp(dir=path.absolute().parent, prefix=f".{path.name}.",
                               suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o666 & ~_UMASK)  # by name: os.fchmod is POSIX-only before 3.13
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return path
