"""Files written whole or not at all: the lab's output and the stand-in host's
table files (host/ imports this; the lab never imports host/).

Only a regular file (or a name not taken yet) is replaced, by a temporary
file beside it moved into place. A symlink is followed and its target
replaced beside the target, so the link stays. A FIFO or a character device
(/dev/null, /dev/stdout, a terminal) is written through, as a plain open()
would: a FIFO's open waits, as for any writer, until a reader opens it. So
is the command's own stdout or stderr when it is a file (--json /dev/stdout
with > out). Anything else (a folder, a block device, a socket) is refused.

The folder may be writable by others: the temporary file's mode is set on
its descriptor, its name must still lead to it when it is moved, and a
writer holds it locked so that a later write's sweep of what killed writes
left never takes a live one.
"""
import errno
import os
import pathlib
import re
import stat
import sys

try:
    import fcntl
except ImportError:  # Windows: a file open in another process cannot be removed there
    fcntl = None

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


def os_error_status(prog, error, doing=""):
    """A command's exit status for an OSError while it runs (1), said in one
    line (``doing`` before the file's name), or quietly when it is stdout's
    reader going away."""
    if not stdout_gone(error):
        where = f" {error.filename}" if error.filename else ""
        print(f"{prog}: error:{doing}{where}: {error.strerror or error}", file=sys.stderr)
    return 1


def _name_max(folder):
    """The longest file name (in bytes) that ``folder`` takes."""
    try:
        longest = os.pathconf(folder, "PC_NAME_MAX")
    except (AttributeError, ValueError, OSError):  # no pathconf (Windows), or no answer
        return 255
    return longest if longest > 0 else 255


def _missing_link(path):
    """Why the folders that ``path`` needs cannot be made, or None: a symlink on
    the way that leads nowhere. mkdir makes the folders a path names, never
    the folder a dangling link points into."""
    real = os.path.realpath(path)
    if os.path.islink(path) and not os.path.isdir(os.path.dirname(real)):
        return f"it links into {os.path.dirname(real)}, which does not exist"
    for folder in pathlib.Path(path).absolute().parents:
        if os.path.exists(folder):
            return None
        if os.path.islink(folder):
            return f"{folder} links to {os.path.realpath(folder)}, which does not exist"
    return None


def write_problem(path):
    """Why ``path`` cannot be written (one line naming it), or None: the commands'
    check before any work. A missing folder is no problem (it is made)."""
    try:
        kind = _kind(path)
    except OSError as e:
        return f"cannot write {path}: {e.strerror}"
    if kind not in ("file", "new"):  # a stream or our own output: written through
        return None if os.access(path, os.W_OK) else f"cannot write {path}: no permission"
    problem = _missing_link(path)
    if problem:
        return f"cannot write {path}: {problem}"
    real = pathlib.Path(os.path.realpath(path))
    folder = real.parent
    while not os.path.exists(folder) and folder.parent != folder:
        folder = folder.parent
    if not os.path.isdir(folder):
        return f"cannot write {path}: {folder} is not a folder"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"cannot write {path}: cannot write into {folder}"
    # The names still to be made (a stat stops at the first missing folder).
    longest = _name_max(folder)
    if any(len(os.fsencode(part)) > longest for part in real.relative_to(folder).parts):
        return f"cannot write {path}: {os.strerror(errno.ENAMETOOLONG)}"
    return None


def _replaced(*paths):
    try:
        return all(_kind(p) in ("file", "new") for p in paths)
    except OSError:  # write_problem says why
        return False


def same_target(a, b):
    """Whether output paths ``a`` and ``b`` would replace the same file, however
    spelt or linked (a stream that both write through is no clash)."""
    if not _replaced(a, b):
        return False
    real_a, real_b = os.path.realpath(a), os.path.realpath(b)
    if os.path.normcase(real_a) == os.path.normcase(real_b):
        return True
    try:
        return os.path.samefile(real_a, real_b)  # hard links of one file
    except OSError:  # one of them is not there yet
        return False


def in_the_way(a, b):
    """Whether the file ``a`` would be written where ``b`` needs a folder."""
    if not _replaced(a):
        return False
    folder = os.path.normcase(os.path.realpath(a)).rstrip(os.sep) + os.sep
    return os.path.normcase(os.path.realpath(b)).startswith(folder)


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


# Our temporary files: ".<target's name>.<8 characters>.tmp" beside the
# target. The token is 8 hex digits; mkstemp's alphabet (which earlier
# versions used) is matched too, so that what they left is swept as well.
_TOKEN_LENGTH = 8
_TOKEN = re.compile(r"[a-z0-9_]{8}")
_SUFFIX = ".tmp"
_CREATE = (os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
           | getattr(os, "O_BINARY", 0) | getattr(os, "O_NOINHERIT", 0))
# Opening a stale one to lock it: never through a link, never waiting on a FIFO.
_PEEK = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) | _NOCTTY
         | getattr(os, "O_NOINHERIT", 0))
# The mode goes on the open file where this platform can (Windows before 3.13
# cannot, and sets it by name): a name can be swapped for a link meanwhile.
_FCHMOD = hasattr(os, "fchmod")


def _temp_prefix(folder, name):
    """".<name>." for the temporary files of ``name`` in ``folder``, the name cut
    short where a whole temporary name would be longer than the folder takes."""
    room = _name_max(folder) - len(_SUFFIX) - _TOKEN_LENGTH - 2
    while name and len(os.fsencode(name)) > room:
        name = name[:-1]
    return f".{name}."


def _is_temporary(entry, prefix):
    return (len(entry) == len(prefix) + _TOKEN_LENGTH + len(_SUFFIX)
            and entry.startswith(prefix) and entry.endswith(_SUFFIX)
            and _TOKEN.fullmatch(entry[len(prefix):-len(_SUFFIX)]) is not None)


def _same(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _still_named(path, st):
    """Whether ``path`` (not followed) still names the regular file whose stat is ``st``."""
    try:
        now = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISREG(now.st_mode) and _same(now, st)


def _try_lock(fd):
    """An exclusive lock on ``fd`` without waiting: False while another holds it."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def _remove_stale(folder, prefix):
    """Remove what killed writes of this target left beside it: our regular
    files of exactly its pattern that no live writer holds locked (each writer
    holds its temporary file locked until it is renamed or removed). A name
    swapped for something else meanwhile is left: it is opened without
    following a link or waiting on a FIFO, and must be the file looked at."""
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        if not _is_temporary(entry, prefix):
            continue
        stale = os.path.join(folder, entry)
        try:
            st = os.lstat(stale)
            if not stat.S_ISREG(st.st_mode):
                continue
            if fcntl is None:
                os.unlink(stale)  # Windows refuses while a live writer has it open
                continue
            fd = os.open(stale, _PEEK)
            try:
                now = os.fstat(fd)
                if (stat.S_ISREG(now.st_mode) and _same(now, st) and _try_lock(fd)
                        and _still_named(stale, st)):
                    os.unlink(stale)
            finally:
                os.close(fd)
        except OSError:  # gone already, not ours to open, or no locks here: left
            continue


def _temporary(folder, prefix, asked):
    """A new file of ours beside the target (mode 0600), held locked:
    (descriptor, name, its stat)."""
    for _ in range(100):
        tmp = os.path.join(folder, f"{prefix}{os.urandom(_TOKEN_LENGTH // 2).hex()}{_SUFFIX}")
        try:
            fd = os.open(tmp, _CREATE, 0o600)
        except FileExistsError:
            continue
        except OSError as e:
            e.filename = str(asked)  # the file asked for, not the temporary one's name
            raise
        made = None
        try:
            made = os.fstat(fd)
            if fcntl is None:
                return fd, tmp, made
            try:
                locked = _try_lock(fd)
            except OSError:  # a file system without locks: written unguarded
                return fd, tmp, made
            # Another run's sweep may have locked it first, and removed it since.
            if locked and _still_named(tmp, made):
                return fd, tmp, made
        except BaseException:  # Ctrl-C, say: the file just made goes again
            os.close(fd)
            if made is not None and _still_named(tmp, made):
                os.unlink(tmp)
            raise
        os.close(fd)  # that sweep removes it (or has): take another name
    raise FileExistsError(errno.EEXIST, "no free temporary file name", str(asked))


def write_atomic(path, data):
    """Write bytes to ``path`` so that a reader never sees a half-written file.

    A regular file (or a new name) gets a temporary file beside it, moved into
    place; on any failure (Ctrl-C included) the temporary file is removed, and
    what killed writes of the same target left is removed first. The file gets
    the mode a plain open() would give it (0666 less the umask), not the
    temporary file's private 0600. If the temporary name no longer leads to
    the file written when it is to be moved (someone swapped it), the target
    is left as it was, nothing at that name is removed, and OSError is raised.
    Returns ``path`` as given."""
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
    folder = str(target.parent)
    prefix = _temp_prefix(folder, target.name)
    _remove_stale(folder, prefix)
    fd, tmp, made = _temporary(folder, prefix, path)
    mode = 0o666 & ~_UMASK
    swapped = False
    try:
        try:
            _write_all(fd, data)
            if _FCHMOD:
                os.fchmod(fd, mode)
            if fcntl is None:  # Windows: an open file cannot be renamed
                fd, closing = None, fd
                os.close(closing)
                if not _FCHMOD:
                    os.chmod(tmp, mode)
            if not _still_named(tmp, made):
                swapped = True
                raise OSError(errno.EAGAIN, "its temporary file was swapped for another while "
                              "it was written; the file was left as it was", str(path))
            os.replace(tmp, target)
        except BaseException:
            if not swapped and _still_named(tmp, made):
                try:
                    os.unlink(tmp)
                except FileNotFoundError:
                    pass
            raise
    finally:
        if fd is not None:
            os.close(fd)  # after the rename: our lock is held until the name is the target's
    return path
