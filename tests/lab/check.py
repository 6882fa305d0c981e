#!/usr/bin/env python3
"""Assertions on one JSON document of vpncheckup-cli --json.

    check.py FILE show                       print the rows and verdicts
    check.py FILE line STATE TEXT            a row with exactly this state and text
    check.py FILE line-re STATE REGEX        a row with this state whose whole text matches
    check.py FILE no-line-re REGEX           no row's text matches
    check.py FILE next S1 TEXT1 S2 TEXT2     the row right after row (S1, TEXT1) is (S2, TEXT2)
    check.py FILE verdict INDEX NAME yes|no  verdict row INDEX is NAME and passed or not
    check.py FILE addresses [ADDR...]        the local addresses row lists exactly these
                                             addresses (in any order); none: the row's
                                             literal alone, ending in its blank
    check.py FILE pakettime MIN MAX COUNT    at least COUNT passed probe rows, and every
                                             passed row's packet time is in MIN..MAX ms
    check.py FILE ntp-time HOST SECONDS      the time server's row reads a time within
                                             SECONDS of this machine's clock (C locale, UTC)
    check.py FILE elapsed MAX                the whole check-up took at most MAX seconds
    check.py FILE json-eq PATH VALUE         the value at PATH equals VALUE (read as JSON:
                                             1472, true, null, "text"; else a plain string);
                                             null also holds for a key that is absent from
                                             an object that is there
    check.py FILE json-sub PATH VALUE        the value at PATH holds VALUE: an object's
                                             keys that VALUE names (others may be there),
                                             an array's items one by one, as many as VALUE's
    check.py FILE json-ne PATH VALUE         there is a value at PATH, and it is not VALUE
    check.py FILE json-range PATH MIN MAX    the value at PATH is a number in MIN..MAX
    check.py FILE json-has PATH REGEX        the value at PATH is text that REGEX finds in,
                                             or a list holding such a text
    check.py FILE no-text TEXT               TEXT appears nowhere in the output
                                             (case-insensitive): a secret stays out
    check.py FILE json-absent PATH           nothing at PATH (e.g. no row of that id)
    check.py FILE valid                      the document holds to the JSON Schema that
                                             ships with the program
                                             (docs/vpncheckup-cli.schema.json), and no
                                             two rows of results share an id

PATH walks the document: keys joined by dots, and for a list one of
[N] (its Nth element), [KEY=VALUE] (the first element whose KEY is the text
VALUE) or [KEY~REGEX] (the first whose KEY the REGEX matches whole), e.g.
findings.largest_udp_bytes, deep[id=loss].cause, or
results[text~UDP Connection to .* Port 1194 .*].cause. A dot or a bracket
inside a bracket belongs to the selector; a selector cannot hold "]".

Exit status 0 when the assertion holds; otherwise 1, and one line on stdout
saying what was expected, followed by the rows the check-up gave.
"""

import datetime
import json
import os
import re
import sys

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                      "vpncheckup-cli.schema.json")

STATES = {0: "failed", 1: "passed", 2: "in progress", 3: "information", 4: "not tested"}


def row_text(row):
    line = f"[{STATES.get(row['state'], row['state'])}] {row['text']!r}"
    if row.get("cause"):
        line += f" (cause {row['cause']}: {row.get('detail', '')})"
    return line


def rows_text(doc):
    out = []
    for row in doc.get("results", []):
        out.append(f"    {row_text(row)}")
    for v in doc.get("verdicts", []):
        out.append(f"    VERDICT {v['name']}: {'yes' if v['passed'] else 'no'}")
    for row in doc.get("deep") or []:
        out.append(f"    DEEP {row.get('id')} {row_text(row)}")
    if doc.get("findings") is not None:
        out.append(f"    FINDINGS {json.dumps(doc['findings'], sort_keys=True)}")
    for line in doc.get("summary") or []:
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


def check_next(doc, state1, text1, state2, text2):
    rows = doc["results"]
    for i, row in enumerate(rows):
        if row["text"] == text1 and row["state"] == state1:
            if i + 1 < len(rows) and rows[i + 1]["text"] == text2 and rows[i + 1]["state"] == state2:
                return
            after = rows[i + 1] if i + 1 < len(rows) else None
            raise Failed(f"after {STATES[state1]} row {text1!r} comes {after!r}, "
                         f"expected {STATES[state2]} row {text2!r}")
    raise Failed(f"no {STATES[state1]} row {text1!r}")


ADDRESSES = "Network IP-Addresses on this computer "


def check_addresses(doc, want):
    rows = [r for r in doc["results"] if r["text"].startswith(ADDRESSES)]
    if len(rows) != 1:
        raise Failed(f"{len(rows)} rows beginning {ADDRESSES!r}, expected one")
    row = rows[0]
    if row["state"] != 1:
        raise Failed(f"the addresses row is {STATES[row['state']]}, expected passed")
    rest = row["text"][len(ADDRESSES):]
    got = rest.split(", ") if rest else []
    if sorted(got) != sorted(want):
        raise Failed(f"the addresses row lists {got!r}, expected {sorted(want)!r} in any order")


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


def check_elapsed(path, limit):
    with open(path + ".time", encoding="ascii") as f:
        took = float(f.read().strip())
    if took > limit:
        raise Failed(f"the check-up took {took:.1f} s, expected at most {limit} s")


def path_steps(path):
    """Splits a PATH (see above) into keys and list selectors."""
    steps = []
    name = ""
    i = 0
    while i < len(path):
        c = path[i]
        if c == ".":
            if name:
                steps.append(("key", name))
            name = ""
        elif c == "[":
            if name:
                steps.append(("key", name))
            name = ""
            end = path.find("]", i)
            if end < 0:
                raise Failed(f"path {path!r}: a '[' without its ']'")
            steps.append(("select", path[i + 1:end]))
            i = end
        else:
            name += c
        i += 1
    if name:
        steps.append(("key", name))
    return steps


MISSING = object()


def walk(doc, path):
    value = doc
    for kind, step in path_steps(path):
        if kind == "key":
            if not isinstance(value, dict) or step not in value:
                return MISSING
            value = value[step]
            continue
        if not isinstance(value, list):
            return MISSING
        if re.fullmatch(r"-?\d+", step):
            index = int(step)
            if not -len(value) <= index < len(value):
                return MISSING
            value = value[index]
            continue
        m = re.fullmatch(r"([A-Za-z_][A-Za-z0-9_]*)([=~])(.*)", step)
        if not m:
            raise Failed(f"path {path!r}: {step!r} is no selector")
        key, how, want = m.groups()
        for item in value:
            if not isinstance(item, dict) or key not in item:
                continue
            have = item[key]
            if (how == "=" and str(have) == want) or (
                how == "~" and isinstance(have, str) and re.fullmatch(want, have)
            ):
                value = item
                break
        else:
            return MISSING
    return value


def read_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def check_json_eq(doc, path, text):
    want = read_value(text)
    have = walk(doc, path)
    steps = path_steps(path)
    if want is None and have is MISSING and steps and steps[-1][0] == "key":
        # "cause" on a passed row: absent is as good as null, as long as the
        # row itself is there.
        parent = walk(doc, path[: path.rfind(".")]) if "." in path else doc
        if isinstance(parent, dict):
            return
    if have is MISSING:
        raise Failed(f"nothing at {path}, expected {json.dumps(want)}")
    # 1472 and 1472.0 are the same number; true is not 1.
    same = have == want and isinstance(have, bool) == isinstance(want, bool)
    if not same:
        raise Failed(f"{path} is {json.dumps(have)}, expected {json.dumps(want)}")


def holds(have, want):
    if isinstance(want, dict):
        return isinstance(have, dict) and all(
            k in have and holds(have[k], v) for k, v in want.items())
    if isinstance(want, list):
        return isinstance(have, list) and len(have) == len(want) and all(
            holds(h, w) for h, w in zip(have, want))
    return have == want and isinstance(have, bool) == isinstance(want, bool)


def check_json_sub(doc, path, text):
    want = read_value(text)
    have = walk(doc, path)
    if have is MISSING:
        raise Failed(f"nothing at {path}, expected {json.dumps(want)}")
    if not holds(have, want):
        raise Failed(f"{path} is {json.dumps(have)}, expected it to hold {json.dumps(want)}")


def check_json_ne(doc, path, text):
    unwanted = read_value(text)
    have = walk(doc, path)
    if have is MISSING:
        raise Failed(f"nothing at {path}, expected anything but {json.dumps(unwanted)}")
    if have == unwanted and isinstance(have, bool) == isinstance(unwanted, bool):
        raise Failed(f"{path} is {json.dumps(have)}")


def check_json_range(doc, path, low, high):
    have = walk(doc, path)
    if have is MISSING:
        raise Failed(f"nothing at {path}, expected a number in {low}..{high}")
    if isinstance(have, bool) or not isinstance(have, (int, float)):
        raise Failed(f"{path} is {json.dumps(have)}, expected a number in {low}..{high}")
    if not low <= have <= high:
        raise Failed(f"{path} is {have}, expected {low}..{high}")


def check_no_text(path, text):
    if not text:
        raise Failed("no-text needs a text to look for")
    with open(path, encoding="utf-8", errors="replace") as f:
        if text.lower() in f.read().lower():
            raise Failed(f"{text!r} appears in the output")


def check_json_has(doc, path, pattern):
    have = walk(doc, path)
    texts = have if isinstance(have, list) else [have]
    if not any(isinstance(t, str) and re.search(pattern, t) for t in texts):
        shown = "nothing" if have is MISSING else json.dumps(have)
        raise Failed(f"{path} is {shown}, expected text with /{pattern}/")


def check_json_absent(doc, path):
    have = walk(doc, path)
    if have is not MISSING:
        raise Failed(f"{path} is {json.dumps(have)}, expected nothing there")


def check_valid(doc):
    try:
        import jsonschema
    except ImportError:
        raise Failed("python3-jsonschema is missing (scripts/install-deps test installs it)")
    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    validator.check_schema(schema)
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
    if errors:
        lines = []
        for e in errors[:10]:
            where = "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in e.absolute_path)
            lines.append(f"  {where or '(the document)'}: {e.message}")
        more = f"\n  ... and {len(errors) - 10} more" if len(errors) > 10 else ""
        raise Failed("the JSON does not hold to docs/vpncheckup-cli.schema.json:\n"
                     + "\n".join(lines) + more)
    seen = set()
    for row in doc["results"]:
        if row["id"] in seen:
            raise Failed(f"two rows of results have the id {row['id']!r}")
        seen.add(row["id"])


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
        elif what == "next":
            check_next(doc, int(args[0]), args[1], int(args[2]), args[3])
        elif what == "addresses":
            check_addresses(doc, args)
        elif what == "verdict":
            check_verdict(doc, int(args[0]), args[1], args[2])
        elif what == "pakettime":
            check_pakettime(doc, int(args[0]), int(args[1]), int(args[2]))
        elif what == "ntp-time":
            check_ntp_time(doc, args[0], float(args[1]))
        elif what == "json-eq":
            check_json_eq(doc, args[0], args[1])
        elif what == "json-sub":
            check_json_sub(doc, args[0], args[1])
        elif what == "json-ne":
            check_json_ne(doc, args[0], args[1])
        elif what == "json-range":
            check_json_range(doc, args[0], float(args[1]), float(args[2]))
        elif what == "json-has":
            check_json_has(doc, args[0], args[1])
        elif what == "no-text":
            check_no_text(path, args[0])
        elif what == "json-absent":
            check_json_absent(doc, args[0])
        elif what == "valid":
            check_valid(doc)
        else:
            print(f"check.py: unknown check {what}")
            return 2
    except Failed as e:
        # The rows of a document that breaks the schema may not be there to show.
        print(f"{e}\n  the check-up gave:\n{rows_text(doc)}" if doc and what != "valid" else str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
