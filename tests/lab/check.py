#!/usr/bin/env python3
"""Assertions on one JSON document of vpncheckup-cli --json.

    check.py FILE show                       print the rows and verdicts
    check.py FILE line STATE TEXT            a row with exactly this state and text
    check.py FILE line-re STATE REGEX        a row with this state whose whole text matches
    check.py FILE no-line-re REGEX           no row's text matches
    check.py FILE verdict INDEX NAME yes|no  verdict row INDEX is NAME and passed or not
    check.py FILE pakettime MIN MAX COUNT    at least COUNT passed probe rows, and every
                                             passed row's packet time is in MIN..MAX ms
    check.py FILE ntp-time HOST SECONDS      the time server's row reads a time within
                                             SECONDS of this machine's clock (C locale, UTC)
    check.py FILE elapsed MAX                the whole check-up took at most MAX seconds
    check.py FILE deep ID STATE [REGEX]      a deep check row with this id and state (and,
                                             when given, a whole text matching REGEX)
    check.py FILE deep-cause ID CAUSE        the deep check row ID failed with this cause
    check.py FILE no-deep ID                 no deep check row with this id
    check.py FILE deep-detail-re ID REGEX    the detail of some deep row whose id matches ID
                                             (a regex) contains a match of REGEX
    check.py FILE finding PATH JSON          findings at the dotted PATH equal the JSON value
    check.py FILE summary-re REGEX           some summary line contains a match of REGEX

Exit status 0 when the assertion holds; otherwise 1, and one line on stdout
saying what was expected, followed by the rows the check-up gave.
"""

import datetime
import json
import re
import sys

STATES = {0: "failed", 1: "passed", 2: "in progress"}


def rows_text(doc):
    out = []
    for row in doc.get("results", []):
        out.append(f"    [{STATES.get(row['state'], row['state'])}] {row['text']!r}")
    for v in doc.get("verdicts", []):
        out.append(f"    VERDICT {v['name']}: {'yes' if v['passed'] else 'no'}")
    for row in doc.get("deep", []):
        cause = f" ({row['cause']})" if row.get("cause") else ""
        out.append(f"    DEEP {row['id']} [{STATES.get(row['state'], row['state'])}]{cause} {row['text']!r}")
        if row.get("detail"):
            out.append(f"        {row['detail']}")
    if "findings" in doc:
        out.append(f"    FINDINGS {json.dumps(doc['findings'], sort_keys=True)}")
    for line in doc.get("summary", []):
        out.append(f"    SUMMARY {line}")
    return "\n".join(out)


class Failed(Exception):
    pass


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        try:
            with open(path + ".err", encoding="utf-8", errors="replace") as f:
                err = f.read().strip()
        except OSError:
            err = ""
        raise Failed(f"no JSON from the check-up ({e}); its stderr: {err!r}")


def check_line(doc, state, text):
    for row in doc["results"]:
        if row["text"] == text and row["state"] == state:
            return
    near = [r for r in doc["results"] if r["text"] == text]
    if near:
        raise Failed(f"row {text!r} is {STATES[near[0]['state']]}, expected {STATES[state]}")
    raise Failed(f"no {STATES[state]} row {text!r}")


def check_line_re(doc, state, pattern):
    rx = re.compile(pattern)
    for row in doc["results"]:
        if rx.fullmatch(row["text"]) and row["state"] == state:
            return
    raise Failed(f"no {STATES[state]} row matching /{pattern}/")


def check_no_line_re(doc, pattern):
    rx = re.compile(pattern)
    for row in doc["results"]:
        if rx.fullmatch(row["text"]):
            raise Failed(f"unexpected row {row['text']!r}")


def check_verdict(doc, index, name, want):
    verdicts = doc["verdicts"]
    if index >= len(verdicts):
        raise Failed(f"no verdict row {index}")
    v = verdicts[index]
    if v["name"] != name:
        raise Failed(f"verdict row {index} is named {v['name']!r}, expected {name!r}")
    if v["passed"] != (want == "yes"):
        raise Failed(f"verdict {name} is {'yes' if v['passed'] else 'no'}, expected {want}")


PAKETTIME = re.compile(r".*\. Pakettime = (\d+) ms")


def check_pakettime(doc, low, high, count):
    times = []
    for row in doc["results"]:
        m = PAKETTIME.fullmatch(row["text"])
        if m and row["state"] == 1:
            times.append((int(m.group(1)), row["text"]))
    if len(times) < count:
        raise Failed(f"{len(times)} passed probe rows with a packet time, expected at least {count}")
    for ms, text in times:
        if not low <= ms <= high:
            raise Failed(f"packet time {ms} ms outside {low}..{high} ms in {text!r}")


# The date and time forms of the C locale, with and without seconds and year
# width, so the check holds whatever Qt's C locale spells.
FORMATS = [
    "%d %b %Y %H:%M:%S",
    "%m/%d/%y %H:%M:%S",
    "%m/%d/%Y %H:%M:%S",
    "%d/%m/%Y %H:%M:%S",
    "%Y-%m-%d %H:%M:%S",
    "%m/%d/%y %I:%M:%S %p",
    "%d.%m.%y %H:%M:%S",
    "%d.%m.%Y %H:%M:%S",
]


def check_ntp_time(doc, host, seconds):
    prefix = f"NTP port 123 with {host} : "
    for row in doc["results"]:
        if row["text"].startswith(prefix):
            if row["state"] != 1:
                raise Failed(f"time row {row['text']!r} is not passed")
            shown = row["text"][len(prefix):]
            for fmt in FORMATS:
                try:
                    when = datetime.datetime.strptime(shown, fmt)
                    break
                except ValueError:
                    continue
            else:
                raise Failed(f"time {shown!r} is in no known date and time form")
            now = datetime.datetime.utcnow()
            if abs((now - when).total_seconds()) > seconds:
                raise Failed(f"time {shown!r} is more than {seconds} s from this clock ({now:%Y-%m-%d %H:%M:%S} UTC)")
            return
    raise Failed(f"no row beginning {prefix!r}")


def deep_row(doc, row_id):
    for row in doc.get("deep", []):
        if row["id"] == row_id:
            return row
    raise Failed(f"no deep check row {row_id!r}")


def check_deep(doc, row_id, state, pattern=None):
    row = deep_row(doc, row_id)
    if row["state"] != state:
        raise Failed(f"deep row {row_id!r} is {STATES[row['state']]}, expected {STATES[state]}")
    if pattern is not None and not re.fullmatch(pattern, row["text"]):
        raise Failed(f"deep row {row_id!r} reads {row['text']!r}, expected /{pattern}/")


def check_deep_cause(doc, row_id, cause):
    row = deep_row(doc, row_id)
    if row["state"] != 0 or row.get("cause") != cause:
        raise Failed(f"deep row {row_id!r} has cause {row.get('cause')!r}, expected {cause!r}")


def check_no_deep(doc, row_id):
    for row in doc.get("deep", []):
        if row["id"] == row_id:
            raise Failed(f"unexpected deep row {row_id!r}")


def check_deep_detail_re(doc, id_pattern, pattern):
    for row in doc.get("deep", []):
        if re.fullmatch(id_pattern, row["id"]) and re.search(pattern, row.get("detail", "")):
            return
    raise Failed(f"no deep row /{id_pattern}/ with a detail matching /{pattern}/")


def check_finding(doc, path, want_json):
    want = json.loads(want_json)
    node = doc.get("findings")
    for key in path.split("."):
        if not isinstance(node, dict) or key not in node:
            raise Failed(f"no finding {path}")
        node = node[key]
    if node != want or type(node) is not type(want):
        raise Failed(f"finding {path} is {json.dumps(node)}, expected {want_json}")


def check_summary_re(doc, pattern):
    for line in doc.get("summary", []):
        if re.search(pattern, line):
            return
    raise Failed(f"no summary line matching /{pattern}/")


def check_elapsed(path, limit):
    with open(path + ".time", encoding="ascii") as f:
        took = float(f.read().strip())
    if took > limit:
        raise Failed(f"the check-up took {took:.1f} s, expected at most {limit} s")


def main(argv):
    path, what, args = argv[1], argv[2], argv[3:]
    doc = {}
    try:
        if what == "elapsed":
            check_elapsed(path, float(args[0]))
            return 0
        doc = load(path)
        if what == "show":
            print(rows_text(doc))
            return 0
        if what == "line":
            check_line(doc, int(args[0]), args[1])
        elif what == "line-re":
            check_line_re(doc, int(args[0]), args[1])
        elif what == "no-line-re":
            check_no_line_re(doc, args[0])
        elif what == "verdict":
            check_verdict(doc, int(args[0]), args[1], args[2])
        elif what == "pakettime":
            check_pakettime(doc, int(args[0]), int(args[1]), int(args[2]))
        elif what == "ntp-time":
            check_ntp_time(doc, args[0], float(args[1]))
        elif what == "deep":
            check_deep(doc, args[0], int(args[1]), args[2] if len(args) > 2 else None)
        elif what == "deep-cause":
            check_deep_cause(doc, args[0], args[1])
        elif what == "no-deep":
            check_no_deep(doc, args[0])
        elif what == "deep-detail-re":
            check_deep_detail_re(doc, args[0], args[1])
        elif what == "finding":
            check_finding(doc, args[0], args[1])
        elif what == "summary-re":
            check_summary_re(doc, args[0])
        else:
            print(f"check.py: unknown check {what}")
            return 2
    except Failed as e:
        print(f"{e}\n  the check-up gave:\n{rows_text(doc)}" if doc else str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
