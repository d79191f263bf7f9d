"""What the benchmarks time a call by: repeated, then summed up by one figure."""
import statistics
import time


def timed(f, repeats, pick=statistics.median):
    """(pick of the seconds of ``repeats`` calls of f (the median unless
    told), the last call's result)."""
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return pick(times), out
