"""./scripts/lab: play the Velmora settings of ./scripts/play over many sessions,
print the summary, and on request a sweep, the JSON figures and the HTML report.

Bad options (an output path that cannot be written among them) exit with
status 2 before anything is played or written, a write that fails while
running (or an engine that cannot start) with status 1, Ctrl-C with 130 after
the summary of the sessions finished so far. Output files go
through velmora_lab.files.write_atomic: a regular file is replaced whole, a
FIFO or device written through.

The parts: parser (the options), check (parse_args: the options checked once
and resolved into one frozen RunPlan), grid (--sweep), host (the host's
modules where there is no host), extras (the lab's extras), phases (the run
of a plan, phase by phase; what it finds travels beside the plan).
"""
from velmora_lab.cli.check import parse_args
from velmora_lab.cli.extras import INSTALL_EXTRAS, missing_extra
from velmora_lab.cli.host import host_stand_ins
from velmora_lab.cli.phases import run, run_quietly
from velmora_lab.exits import exit_status

__all__ = ["main"]


def _import_failed(error):
    missing = missing_extra(error)
    return 1, f"error: {error}" + (f"; {missing} comes with the lab's extras: {INSTALL_EXTRAS}"
                                   if missing else "")


# A RuntimeError or MemoryError: the engine could not run at all (its threads
# or its memory).
HANDLERS = (
    ((RuntimeError, MemoryError),
     lambda e: (1, f"error: {str(e) or 'out of memory'}; try fewer --threads or --sessions")),
    (ImportError, _import_failed),
)


def main(argv=None):
    def work():
        host_stand_ins()
        plan = parse_args(argv)
        return run_quietly(plan) if plan.json_stdout else run(plan)
    return exit_status("lab", work, HANDLERS,
                       interrupted="interrupted; no file was left half-written",
                       doing=" cannot write")
