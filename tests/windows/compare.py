#!/usr/bin/env python3
"""Holds the Windows CLI's JSON against the Linux CLI's, as the Wine tests
(wine-smoke.sh, wine-lab.sh) do:

    compare.py [--without-trace] LINUX.json WINDOWS.json [PATH=WINDOWS_PATH ...]

Equal are the rows, states, causes, verdicts, deep lines, findings and the
answer. Left out is what differs by nature: the moment, the system, the
settings file's path, every packet time (fields in ms, "N ms" in texts) and
the time server's time (its format is the locale's: Wine's is en-US). Each
PATH=WINDOWS_PATH pair names a folder the Windows side was given as a drive
path (Z:\\tmp\\...): in its texts it reads as the Linux path. Prints a
unified diff of the two normalised documents and exits 1 when they differ.
With --without-trace the path trace is left out too (its rows, its finding,
what it adds to the ways and the summary): Windows does not measure it, and
its rows say so.
"""
import difflib
import json
import re
import sys


def normal(value, paths):
    if isinstance(value, dict):
        return {k: normal(v, paths) for k, v in value.items()
                if k not in ("time", "os", "settings_file")
                and k != "ms" and not k.endswith("_ms")}
    if isinstance(value, list):
        return [normal(v, paths) for v in value]
    if isinstance(value, str):
        for linux, windows in paths:
            value = value.replace(windows, linux)
        value = re.sub(r"\d+(\.\d+)? ms\b", "N ms", value)
        value = re.sub(r"Pakettime = \d+", "Pakettime = N", value)
        # The time server's time, in the format of the system's locale.
        return re.sub(r"^(NTP port \d+ with \S+ : ).+$", r"\1TIME", value)
    return value


def without_trace(doc):
    doc["deep"] = [r for r in doc.get("deep") or [] if not r.get("id", "").startswith("trace_")]
    if isinstance(doc.get("findings"), dict):
        doc["findings"].pop("trace", None)
    for way in doc.get("ways") or []:
        way.pop("stopped_at", None)
        way["text"] = re.sub(r" The path trace: .*$", "", way.get("text", ""))
    doc["summary"] = [s for s in doc.get("summary") or [] if not s.startswith("Path trace:")]
    return doc


def main():
    args = sys.argv[1:]
    trace = True
    if args[:1] == ["--without-trace"]:
        trace = False
        args = args[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    paths = [tuple(pair.split("=", 1)) for pair in args[2:]]
    docs = []
    for path in args[:2]:
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
                if not trace:
                    doc = without_trace(doc)
                docs.append(json.dumps(normal(doc, paths), indent=1,
                                       sort_keys=True, ensure_ascii=False))
        except (OSError, ValueError) as e:
            print(f"{path} is no JSON document: {e}")
            return 1
    if docs[0] != docs[1]:
        sys.stdout.writelines(difflib.unified_diff(
            docs[0].splitlines(True), docs[1].splitlines(True), "linux", "windows"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
