"""Files written whole or not at all: the lab's output and the stand-in host's
table files (host/ imports this; the lab never imports host/).

Only a regular file (or a name not taken yet) is replaced, by a temporary
file beside it moved into place. A symlink is followed and its target
replaced beside the target, so the link stays. A FIFO or a character device
(/dev/null, /dev/stdout, a terminal) is written through, as a plain open()
would: a FIFO's open waits, as for any writer, until a reader opens it. So
is the command's own stdout or stderr when it is a file (--json /dev/stdout
with > out). Anything else (a folder, a block device, a socket) is refused.
"""
import errno
import os
import pathlib
import stat
import sys
import tempfile

# Read once, at import: os.umask can only be read by setting it, which would
# race with files that other threads create meanwhile.
_UMASK = os.umask(0o022)
os.umask(_UMASK)
_NOCTTY = getattr(os, "O_NOCTTY", 0)


def _own_stream(st):
    """sys.stdout or sys.stderr if ``st`` is the file it writes to, else None."""
    for stream in (sys.stdout, sys.stderr):
        try:
            own = os.fstat(stream.fileno())
        except (AttributeError, ValueError, OSError):  # replaced, closed or no fd
            continue
        if (own.st_dev, own.st_ino) == (st.st_dev, st.st_ino):
            return stream
    return None


def _kind(path):
    """What ``path`` names, symlinks followed: 'new', 'file', 'stream' (a FIFO or
    character device) or this process's own stdout or stderr (a file that
    ``> out`` gave it, reached as /dev/stdout); OSError for a symlink loop or
    anything else."""
    try:
        st = os.stat(path)
    except FileNotFoundError:  # also a symlink to a name not taken yet
        return "new"
    mode = st.st_mode
    if stat.S_ISREG(mode):
        # Replacing it would cut the command's own output off into a lost file.
        return _own_stream(st) or "file"
    if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
        return "stream"
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "it is a folder", str(path))
    raise OSError(errno.EINVAL, "it is not a file, FIFO or character device", str(path))


def stdout_gone(error):
    """Whether ``error`` is stdout's reader going away (``| head``); if so,
    stdout is pointed at the null device so that the exit stays quiet, as
    other tools do."""
    if isinstance(error, BrokenPipeError) and not error.filename:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return True
    return False


def write_problem(path):
    """Why ``path`` cannot be written (one line naming it), or None: the commands'
    check before any work. A missing folder is no problem (it is made)."""
    try:
        kind = _kind(path)
    except OSError as e:
        return f"cannot write {path}: {e.strerror}"
    if kind not in ("file", "new"):  # a stream or our own output: written through
        return None if os.access(path, os.W_OK) else f"cannot write {path}: no permission"
    folder = pathlib.Path(os.path.realpath(path)).parent
    while not folder.exists() and folder.parent != folder:
        folder = folder.parent
    if not folder.is_dir():
        return f"cannot write {path}: {folder} is not a folder"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"cannot write {path}: cannot write into {folder}"
    return None


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _write_through(path, data):
    # The name as given, not its resolved text: /dev/stdout's link names a pipe
    # that only opening the link reaches.
    fd = os.open(path, os.O_WRONLY | _NOCTTY)
    try:
        mode = os.fstat(fd).st_mode
        if not (stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)):
            # Swapped since it was looked at: never write into a file in place.
            raise OSError(errno.EAGAIN, "it changed while being opened", str(path))
        _write_all(fd, data)
    except OSError as e:
        e.filename = e.filename or str(path)  # a reader gone is this file's, not stdout's
        raise
    finally:
        os.close(fd)


def write_atomic(path, data):
    """Write bytes to ``path`` so that a reader never sees a half-written file.

    A regular file (or a new name) gets a temporary file beside it, moved into
    place; on any failure (Ctrl-C included) the temporary file is removed.
    The file gets the mode a plain open() would give it (0666 less the
    umask), not mkstemp's private 0600. Returns ``path`` as given."""
    path = pathlib.Path(path)
    kind = _kind(path)
    if kind == "stream":
        _write_through(path, data)
        return path
    if not isinstance(kind, str):  # our own output: after what it holds
        kind.flush()
        _write_all(kind.fileno(), data)
        return path
    # Beside the symlinks' last target, which is what is replaced.
    target = pathlib.Path(os.path.realpath(path))
    try:
        fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
    except OSError as e:
        e.filename = str(path)  # the file asked for, not the temporary one's name
        raise
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o666 & ~_UMASK)  # by name: os.fchmod is POSIX-only before 3.13
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return path
