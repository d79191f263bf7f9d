"""One-line definitions of the lab's terms, for the report, the command's help
and the README alike."""

DEFINITIONS = {
    "Tied": "the session stopped before the goal and the floor (its next stake was above "
            "a table limit or would break the floor) at exactly its starting balance",
    "Table Limit": "the session stopped before the goal with its balance neither at the "
                   "start nor lost: its next stake was above a table limit, or would break "
                   "the floor while the balance was above the start",
    "Table Error": "the table refused a bet the run placed (a stake the chips cannot make, "
                   "or a balance too small for a chip), which ends the session as the live "
                   "run ends it",
    "worst drawdown": "the largest fall of the balance from its highest point so far in a "
                      "session; it is measured from the peak, not the start, so it can "
                      "exceed the maximum loss",
    "longest run without a win": "the most rounds in a row, in any one session, in which "
                                 "none of the stakes won",
}
