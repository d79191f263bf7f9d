"""One-line definitions of the lab's terms, for the report, the command's help
and the README alike."""
from .table import LOST, TABLE_ERROR, TABLE_LIMIT, TIED, WON

DEFINITIONS = {
    WON: "the session reached the goal: its balance at or above the starting balance plus "
         "the goal",
    LOST: "the session stopped at the loss floor (the starting balance minus the maximum "
          "loss): its balance fell below the floor, or its next stake would break the floor "
          "while the balance was below the start",
    TIED: "the session stopped before the goal and the floor (its next stake was above "
          "a table limit or would break the floor) at exactly its starting balance",
    TABLE_LIMIT: "the session stopped before the goal with its balance neither at the "
                 "start nor lost: its next stake was above a table limit, or would break "
                 "the floor while the balance was above the start; the label is the live "
                 "run's, so it also names those sessions that stopped at the floor",
    TABLE_ERROR: "the table refused a bet the run placed (a stake the chips cannot make, "
                 "or a balance too small for a chip), which ends the session as the live "
                 "run ends it",
    "success rate": "the share of sessions Won, with its 95 % (Wilson) interval",
    "per unit staked": "the profit of all sessions over all the money they staked: "
                       "(paid - staked) / staked; the wheel's own edge is -1/37",
    "worst drawdown": "the largest fall of the balance from its highest point so far in a "
                      "session; it is measured from the peak, not the start, so it can "
                      "exceed the maximum loss",
    "longest run without a win": "the most rounds in a row, in any one session, in which "
                                 "none of the stakes won",
    "largest stake": "the most a session put on the table in one spin (all its chips of "
                     "that spin); its mean over the sessions and its 99th percentile",
    "table time": "a session's time at the table by the table's clock: the rounds it "
                  "watches before its first bet and every round it plays, with the time "
                  "its chips take to place; the mean loss an hour is the mean loss over it",
    "exact": "solved from the session's Markov chain (balance, last peak, progression step), "
             "not sampled: right to within 1e-12; the sampled figure beside it is a check",
    "bold play": "the reference of one even-chance stake per spin, just what reaches the "
                 "goal or as much as the floor allows, on the same table; its figures are "
                 "computed exactly, not sampled",
    "optimal play": "the best any strategy of one bet a spin can do on the same table, goal "
                    "and floor: at each balance the bet (any kind, any stake the chips, the "
                    "limits and the floor allow) with the highest chance of reaching the "
                    "goal, solved exactly by value iteration",
    "bound": "the most any strategy can succeed on this table, goal and floor: every stake "
             "returns 36/37 of itself on average, so (B - F) / (B + G - F) with the balance "
             "B, the goal G and the floor F",
    "bound with these stakes": "the same bound once the settings' own mean stake total S "
                               "has paid the wheel's edge: (B - F - S/37) / (B + G - F)",
}
