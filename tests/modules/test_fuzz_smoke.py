"""The fuzz smoke in its short form (CI runs the full one on the sanitizer
build): seeded odd cases for every entry point of both modules, each batch in
its own interpreter, where a crash fails the test."""
import io

import fuzz_entries


def test_no_entry_point_crashes_on_odd_cases():
    out = io.StringIO()
    failures = fuzz_entries.fuzz(fuzz_entries.SHORT, seed=0, out=out)
    print(out.getvalue())
    assert not failures, out.getvalue()
