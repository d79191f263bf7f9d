"""Form-data parsing and the saved form file."""
import ast
import builtins
import json

import pytest

import Velmora


def reference_process(data):
    """The parser written in plain Python: the oracle for the odd inputs below."""
    opt_raw = data.get("velmora_option")
    prog_raw = data.get("velmora_progression")
    zero_raw = data.get("velmora_zero_pct")
    prog = [1.0]
    if prog_raw is not None and str(prog_raw).strip():
        try:
            val = ast.literal_eval(prog_raw) if isinstance(prog_raw, str) else prog_raw
            prog = [float(x) for x in val] if isinstance(val, (list, tuple)) else [float(val)]
        except Exception:
            pieces = str(prog_raw).replace(";", ",").split(",")
            prog = [float(p.strip()) for p in pieces if p.strip()]
    if not prog:
        prog = [1.0]
    zero = None
    if zero_raw is not None and str(zero_raw).strip():
        try:
            zero = float(zero_raw)
        except Exception:
            zero = None
        if zero is not None:
            if zero >= 1.0:
                zero = zero / 100
            if zero < 0.0:
                zero = 0.0
            if zero > 1.0:
                zero = 1.0

    def normalize(txt):
        if not isinstance(txt, str) or not txt.strip():
            return "option 1"
        s = txt.strip().lower()
        if s in ("1", "2"):
            return "option " + s
        if s.startswith("option"):
            last = s.split()[-1]
            if last in ("1", "2"):
                return "option " + last
        return "option 1"

    return (normalize(opt_raw), prog, zero)


def parse(option=None, progression=None, zero=None):
    data = {}
    for key, value in (("velmora_option", option), ("velmora_progression", progression),
                       ("velmora_zero_pct", zero)):
        if value is not None:
            data[key] = value
    return Velmora.process_velmora_data(data)


@pytest.mark.parametrize("field,expected", [
    (None, [1.0]), ("", [1.0]), ("   ", [1.0]),
    ("2,4", [2.0, 4.0]), ("[3,3,4]", [3.0, 3.0, 4.0]), ("3", [3.0]),
    ("2;4;8", [2.0, 4.0, 8.0]), ("2, 4,,8,", [2.0, 4.0, 8.0]), ("[]", [1.0]),
    ([2, 4], [2.0, 4.0]), ((1.5,), [1.5]), (7, [7.0]), ("1_000", [1000.0]),
    (" inf ;2", [float("inf"), 2.0]), ("__import__('os')", None), ("{1: 2}", None),
])
def test_progression(field, expected):
    if expected is None:
        with pytest.raises(ValueError):
            parse(progression=field)
    else:
        result = parse(progression=field)[1]
        assert result == expected and all(type(x) is float for x in result)


def test_progression_that_fails_both_attempts_raises_pythons_value_error():
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        parse(progression="2,x")


@pytest.mark.parametrize("field,expected", [
    (None, None), ("", None), ("20", 0.2), ("5", 0.05), ("1", 0.01), ("0.05", 0.05),
    ("100", 1.0), ("150", 1.0), ("-3", 0.0), ("abc", None), ("20%", None),
    (" 2_0 ", 0.2), (0.5, 0.5), (True, 0.01), ([], None),
])
def test_zero_share(field, expected):
    assert parse(zero=field)[2] == expected


@pytest.mark.parametrize("field,expected", [
    ("option 2", "option 2"), ("Option 2", "option 2"), ("  OPTION   2  ", "option 2"),
    ("2", "option 2"), ("1", "option 1"), (" \u20032\u3000", "option 2"),
    ("option2", "option 1"), ("option 3", "option 1"), ("", "option 1"),
    (None, "option 1"), (2, "option 1"), ("option", "option 1"), ("optional 2", "option 2"),
])
def test_option(field, expected):
    assert parse(option=field)[0] == expected


def test_empty_form_gives_the_defaults():
    assert Velmora.process_velmora_data({}) == ("option 1", [1.0], None)


ODD_FIELDS = [None, "", " ", "\t\n", "\u00a0", "\u2028", "0", "1", "2", "1.0", "99.999", "1e3",
              "-0.0", "nan", "NaN", "-inf", "1_0", "_1", "0x10", "١٢", "(1,2)", "[1,[2]]",
              "[True]", "'3'", "b'3'", "3j", "1,,", ";;", " 1 ; 2 ", "option 1", " Option  1\n",
              "OPTION 2x", "option\t2", 0, 1, 2.5, -1, True, False, [], [1, "2"], ("3",),
              {"a": 1}, {1, 2}, 10**400, float("nan")]


@pytest.mark.parametrize("field", ODD_FIELDS, ids=repr)
def test_every_field_matches_the_plain_python_parser(field):
    data = {"velmora_option": field, "velmora_progression": field, "velmora_zero_pct": field}
    try:
        expected = reference_process(data)
    except Exception as exc:  # the same exception type and text must come out
        with pytest.raises(type(exc)) as info:
            Velmora.process_velmora_data(data)
        assert str(info.value) == str(exc)
    else:
        got = Velmora.process_velmora_data(data)
        assert repr(got) == repr(expected)


def test_data_is_read_with_get_and_anything_without_get_fails():
    calls = []

    class Form:
        def get(self, key):
            calls.append(key)
            return None

    assert Velmora.process_velmora_data(Form()) == ("option 1", [1.0], None)
    assert calls == ["velmora_option", "velmora_progression", "velmora_zero_pct"]
    with pytest.raises(AttributeError):
        Velmora.process_velmora_data(None)
    with pytest.raises(AttributeError):
        Velmora.process_velmora_data([("velmora_option", "option 2")])


class TestReadDataFromFile:
    def test_empty_file_gives_none_without_opening_it(self, tmp_path, monkeypatch):
        path = tmp_path / "form_data.txt"
        path.write_text("")

        def no_open(*args, **kwargs):
            raise AssertionError("an empty file must not be opened")

        monkeypatch.setattr(builtins, "open", no_open)
        assert Velmora.read_data_from_file(str(path)) is None

    @pytest.mark.parametrize("content,expected", [
        ("{}", {}), ('{"velmora_option": "option 2"}', {"velmora_option": "option 2"}),
        ("[1, 2]", [1, 2]), ("null", None), ("  3.5\n", 3.5),
    ])
    def test_json_values(self, tmp_path, content, expected):
        path = tmp_path / "form_data.txt"
        path.write_text(content)
        assert Velmora.read_data_from_file(str(path)) == expected

    @pytest.mark.parametrize("content", ["{", "   ", '{"a": 1} x'])
    def test_invalid_json_raises_decode_error_and_closes_the_file(self, tmp_path, monkeypatch, content):
        path = tmp_path / "form_data.txt"
        path.write_text(content)
        opened = []
        real_open = builtins.open

        def tracking_open(*args, **kwargs):
            f = real_open(*args, **kwargs)
            opened.append(f)
            return f

        monkeypatch.setattr(builtins, "open", tracking_open)
        with pytest.raises(json.JSONDecodeError):
            Velmora.read_data_from_file(str(path))
        assert len(opened) == 1 and opened[0].closed and opened[0].mode == "r"

    def test_missing_file_raises_file_not_found(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            Velmora.read_data_from_file(str(tmp_path / "absent.txt"))

    def test_path_like_and_bytes_paths_work_as_in_python(self, tmp_path):
        path = tmp_path / "form_data.txt"
        path.write_text('{"k": 1}')
        assert Velmora.read_data_from_file(path) == {"k": 1}
        assert Velmora.read_data_from_file(bytes(path)) == {"k": 1}
