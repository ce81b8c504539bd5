"""Time stamps: the reader against the runtime's own, adding seconds, local
time in another zone, the cut time and the active messages."""
import datetime
import random
import re

import pytest

from routes import history_trim as h
from tests.history_trim.trim_helpers import msg, reference_parse, run_in_zone, shape

UTC = datetime.timezone.utc


@pytest.mark.parametrize("ts, want", [
    ("2024-05-01T10:00:00Z", datetime.datetime(2024, 5, 1, 10, tzinfo=UTC)),
    ("2024-05-01T18:00:00+08:00",
     datetime.datetime(2024, 5, 1, 18, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))),
    ("2024-05-01T10:00:00.1234567Z", datetime.datetime(2024, 5, 1, 10, 0, 0, 123456, tzinfo=UTC)),
    ("2024-05-01", datetime.datetime(2024, 5, 1)),
    ("2024-W01-1", datetime.datetime(2024, 1, 1)),
    ("20240501T1000", datetime.datetime(2024, 5, 1, 10)),
    ("2024-05-01 10:00:00,5", datetime.datetime(2024, 5, 1, 10, 0, 0, 500000)),
])
def test_parse_ts_valid(ts, want):
    got = h._parse_ts(ts)
    assert shape(got) == shape(want)


@pytest.mark.parametrize("ts", [
    None, "", 0, 20240501, b"2024-05-01", ["2024-05-01"], "not a time", "2024-05-01T10:00:00z", "2024-05",
    "2024", " 2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z ", "2024-123", "2024-02-30", "0000-01-01",
    "2024-05-01T24:00:00", "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00ZZ",
])
def test_parse_ts_rejects_without_raising(ts):
    assert h._parse_ts(ts) is None


def test_parse_ts_utc_is_the_runtime_utc():
    assert h._parse_ts("2024-05-01T10:00:00Z").tzinfo is UTC
    assert h._parse_ts("2024-05-01T10:00:00-00:00").tzinfo is UTC


def _mutations(rng, seeds, alphabet, count):
    for _ in range(count):
        s = list(rng.choice(seeds))
        for _ in range(rng.randint(1, 3)):
            op = rng.randrange(3)
            pos = rng.randrange(len(s) + 1)
            if op == 0:
                s.insert(pos, rng.choice(alphabet))
            elif op == 1 and s:
                del s[min(pos, len(s) - 1)]
            elif s:
                s[min(pos, len(s) - 1)] = rng.choice(alphabet)
        yield "".join(s)


def test_parse_ts_agrees_with_the_runtime_reader():
    """Thousands of near-stamps, compared with datetime.fromisoformat."""
    seeds = ["2024-05-01T10:00:00Z", "2024-05-01T10:00:00.123456+08:00", "20240501T100000-0530",
             "2024-W53-7T23:59", "2020-W53-5", "2024-05-01 10:00:00,5+00:00:30.25", "2024W017T10",
             "9999-12-31T23:59:59.999999", "0001-01-01", "2024-02-29T00:00", "2024-05-01T10+08"]
    alphabet = "0123456789-:TW .,+Zz\x00é中\udcff"
    rng = random.Random(20)
    cases = list(_mutations(rng, seeds, alphabet, 30000))
    cases += ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 24))) for _ in range(5000)]
    mismatches = [(c, shape(h._parse_ts(c)), shape(reference_parse(c))) for c in cases
                  if shape(h._parse_ts(c)) != shape(reference_parse(c))]
    assert mismatches[:5] == []
    accepted = sum(reference_parse(c) is not None for c in cases)
    assert accepted > 2000  # the table reaches both sides of the grammar


@pytest.mark.parametrize("ts, secs, want", [
    ("2024-05-01T10:00:00Z", 1, "2024-05-01T10:00:01+00:00"),
    ("2024-05-01T18:00:00+08:00", 1, "2024-05-01T10:00:01+00:00"),
    ("2024-05-01T10:00:00.123Z", 1, "2024-05-01T10:00:01.123000+00:00"),
    ("2024-05-01T10:00:00.000Z", 1, "2024-05-01T10:00:01+00:00"),
    ("2024-05-01T10:00:00.1234567Z", 1, "2024-05-01T10:00:01.123456+00:00"),
    ("2024-05-01T23:59:59Z", 1, "2024-05-02T00:00:00+00:00"),
    ("2024-05-01T10:00:00Z", 0.5, "2024-05-01T10:00:00.500000+00:00"),
    ("2024-05-01T10:00:00Z", -1, "2024-05-01T09:59:59+00:00"),
    ("2024-05-01T10:00:00Z", 0.0000005, "2024-05-01T10:00:00+00:00"),  # half a microsecond: to even
    ("2024-05-01T10:00:00Z", 0.0000015, "2024-05-01T10:00:00.000002+00:00"),
    ("2024-05-01T10:00:00Z", True, "2024-05-01T10:00:01+00:00"),
    ("2024-05-01T10:00:00-03:30", 86400, "2024-05-02T13:30:00+00:00"),
])
def test_add_seconds(ts, secs, want):
    assert h.add_seconds_rfc3339(ts, secs) == want
    assert h.add_seconds_rfc3339(ts=ts, secs=secs) == want


@pytest.mark.parametrize("ts", ["", None, "not a time", "2024-05-01T10:00:00z", "2024-05",
                                " 2024-05-01T10:00:00Z", 42, ["x"]])
def test_add_seconds_returns_what_does_not_parse(ts):
    assert h.add_seconds_rfc3339(ts, 1) is ts


def test_add_seconds_errors():
    with pytest.raises(OverflowError, match="^date value out of range$"):
        h.add_seconds_rfc3339("9999-12-31T23:59:59Z", 1)
    with pytest.raises(OverflowError, match="^date value out of range$"):
        h.add_seconds_rfc3339("2024-05-01T10:00:00Z", 10 ** 11 * 3)
    with pytest.raises(OverflowError):  # beyond what a time delta holds
        h.add_seconds_rfc3339("2024-05-01T10:00:00Z", 10 ** 15)
    with pytest.raises(TypeError, match="unsupported type for timedelta seconds component: str"):
        h.add_seconds_rfc3339("2024-05-01T10:00:00Z", "1")
    with pytest.raises(ValueError):
        h.add_seconds_rfc3339("2024-05-01T10:00:00Z", float("nan"))


def test_local_time_in_shanghai():
    got = run_in_zone("Asia/Shanghai", """
print(json.dumps([h.add_seconds_rfc3339("2024-05-01T10:00:00", 1), h.add_seconds_rfc3339("2024-05-01", 1),
                  h.add_seconds_rfc3339("2024-05-01T10:00:00Z", 1),
                  h.msgs_from_cut_time({"cut_time": "2024-05-01T18:00:00",
                                        "messages": [{"timestamp": "2024-05-01T09:59:59Z"},
                                                     {"timestamp": "2024-05-01T10:00:00Z"}]})]))
""")
    assert got[:3] == ["2024-05-01T02:00:01+00:00", "2024-04-30T16:00:01+00:00", "2024-05-01T10:00:01+00:00"]
    # A cut without offset is Shanghai time: 18:00 there is 10:00 UTC.
    assert got[3] == [{"timestamp": "2024-05-01T10:00:00Z"}]


def test_local_time_in_utc():
    got = run_in_zone("UTC", 'print(json.dumps([h.add_seconds_rfc3339("2024-05-01T10:00:00", 1), '
                             'h.add_seconds_rfc3339("2024-05-01", 1)]))')
    assert got == ["2024-05-01T10:00:01+00:00", "2024-05-01T00:00:01+00:00"]


def test_local_time_matches_the_runtime_around_a_clock_change():
    """Skipped and repeated hours resolve as datetime.astimezone() does."""
    got = run_in_zone("Europe/Berlin", """
import datetime
out = []
for ts in ["2024-03-31T02:30:00", "2024-10-27T02:30:00", "2024-07-01T12:00:00", "2024-01-01T00:00:00"]:
    ref = (datetime.datetime.fromisoformat(ts) + datetime.timedelta(seconds=1)).astimezone(datetime.timezone.utc)
    out.append([h.add_seconds_rfc3339(ts, 1), ref.isoformat()])
print(json.dumps(out))
""")
    for mine, ref in got:
        assert mine == ref


def test_get_conv_cut_time_fallbacks():
    msgs = [msg("user", "a"), msg("user", "b", ts=""), msg("user", "c", ts="T1"), msg("user", "d", ts="T2")]
    assert h.get_conv_cut_time({"messages": msgs}) == "T1"
    assert h.get_conv_cut_time({"created_at": "C", "messages": msgs}) == "C"
    assert h.get_conv_cut_time({"cut_time": "K", "created_at": "C", "messages": msgs}) == "K"
    assert h.get_conv_cut_time({"cut_time": "", "created_at": None, "messages": msgs}) == "T1"
    # As stored, whatever it is.
    assert h.get_conv_cut_time({"cut_time": 12345}) == 12345


def test_get_conv_cut_time_now_and_no_write_back():
    conv = {"messages": [msg("user", "a")]}
    before = datetime.datetime.now(UTC)
    got = h.get_conv_cut_time(conv)
    after = datetime.datetime.now(UTC)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", got)
    assert before <= datetime.datetime.fromisoformat(got) <= after
    assert conv == {"messages": [msg("user", "a")]}


def test_get_conv_cut_time_errors():
    with pytest.raises(AttributeError):
        h.get_conv_cut_time(["not", "a", "mapping"])
    with pytest.raises(TypeError):
        h.get_conv_cut_time({"messages": None})


def test_msgs_from_cut_time_without_cut_returns_a_new_list():
    msgs = [msg("user", "a"), msg("user", "b", ts="2024-05-01T10:00:00Z")]
    conv = {"messages": msgs}
    got = h.msgs_from_cut_time(conv)
    assert got == msgs and got is not msgs
    assert got[0] is msgs[0]
    got.append("x")
    assert len(conv["messages"]) == 2
    assert h.msgs_from_cut_time({}) == []


def test_msgs_from_cut_time_selects_at_or_after_the_cut():
    stamps = ["2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5+00:00",
              "2024-05-01T09:59:59Z", None, "2024-05-01T18:00:00+08:00", "2024-05-01T17:59:59+08:00",
              "not a time"]
    msgs = [msg("user", str(i), ts=ts) for i, ts in enumerate(stamps)]
    got = h.msgs_from_cut_time({"cut_time": "2024-05-01T10:00:00+00:00", "messages": msgs})
    # Instants decide; an unreadable stamp falls back to text order.
    assert [m["content"] for m in got] == ["0", "1", "2", "5", "7"]
    assert all(g is msgs[int(g["content"])] for g in got)


def test_msgs_from_cut_time_type_errors():
    with pytest.raises(TypeError, match=r"^'>=' not supported between instances of 'int' and 'str'$"):
        h.msgs_from_cut_time({"cut_time": "2024", "messages": [{"timestamp": 5}]})
    with pytest.raises(TypeError):
        h.msgs_from_cut_time({"cut_time": "2024", "messages": None})
    with pytest.raises(AttributeError):
        h.msgs_from_cut_time({"cut_time": "2024", "messages": ["not a message"]})
