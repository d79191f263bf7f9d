"""How a command's work ends, as its exit status: one way for the lab and
./scripts/play. The work's own status (None is 0); for an exception a
handler names, the handler's status and line; Ctrl-C 130; an OSError 1
(velmora_lab.files.os_error_status). Anything else is a bug and propagates."""
import sys

from velmora_lab.files import os_error_status


def exit_status(prog, work, handlers=(), interrupted="interrupted", doing=""):
    """``work()``'s status. ``handlers``: (exception types, error -> (status,
    text)), tried in order before Ctrl-C's; each text is said on stderr after
    "prog: ". ``interrupted`` is Ctrl-C's text, ``doing`` what an OSError's
    line says before the file's name."""
    try:
        status = work()
    except BaseException as error:
        for types, said in (*handlers, (KeyboardInterrupt, lambda e: (130, interrupted))):
            if isinstance(error, types):
                status, text = said(error)
                print(f"{prog}: {text}", file=sys.stderr)
                return status
        if isinstance(error, OSError):
            return os_error_status(prog, error, doing)
        raise
    return 0 if status is None else status
