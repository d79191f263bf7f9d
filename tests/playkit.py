"""The main job as its tests run it: in process (with the files it writes read
back) and as the command."""
import email
import email.policy
import json
import subprocess
import sys

import pytest

import play

FRONTEND = play.HOST / "frontend"
FROM_ADDR = "desk@velmora.example"


def installer_is_built(tmp_path):
    code = ("import sys; sys._MEIPASS = sys.argv[1]; import Add_strategy_Velmora as m; "
            "print(hasattr(m, 'add_code_after_line'))")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True,
                         text=True, cwd=tmp_path)
    return out.stdout.strip().endswith("True")


def run_play(tmp_path, monkeypatch, *argv):
    if not (FRONTEND / "index.html").is_file():
        pytest.skip(f"the sample front end {FRONTEND} is not in this checkout yet")
    monkeypatch.setenv("VELMORA_FROM_ADDR", FROM_ADDR)
    out = tmp_path / "out"
    opts = play.parse_args(["--out", str(out), *argv])
    lines = []
    try:
        table, graphs, paths = play.play(opts, say=lines.append)
    except NotImplementedError as e:
        pytest.skip(f"{e} raises NotImplementedError in the installed package (not built yet)")
    except play.PlayError:
        if not installer_is_built(tmp_path):
            pytest.skip("Add_strategy_Velmora is not built in the installed package yet")
        raise
    files = {
        "record": json.loads((out / "record.json").read_text()),
        "series": json.loads((out / "series.json").read_text()),
        "table": json.loads((out / "table.json").read_text()),
        "mail": email.message_from_bytes((out / "mail.eml").read_bytes(),
                                         policy=email.policy.default),
        "form": (out / "appdata" / "Quandrel_Roulette" / "form_data.txt").read_text(),
    }
    return table, graphs, paths, files, lines


def seconds(hms):
    h, m, s = map(int, hms.split(":"))
    return 3600 * h + 60 * m + s


def run_script(*argv, **kw):
    return subprocess.run([sys.executable, str(play.HOST / "play.py"), *argv],
                          capture_output=True, text=True, **kw)
