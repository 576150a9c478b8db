#!/usr/bin/env python3
"""Every format of pdxexport read back by an independent reader and compared, value by value,
with what the engine reads (export_dump): over every sample table and a few made for the test.
pxlib, where it is installed, counts the records of each table as a second opinion. Tables the
engine refuses must be refused by every format, with nothing left behind."""

import argparse
import base64
import csv
import ctypes
import ctypes.util
import datetime
import decimal
import io
import json
import math
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile

FORMATS = ["csv", "jsonl", "sql", "sqlite"]
csv.field_size_limit(1 << 30)  # blobs of several hundred KB
failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")


# ---- what the engine reads --------------------------------------------------------------------


def dump(tool, table):
    run = subprocess.run([tool, str(table)], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    head = json.loads(lines[0])
    if "error" in head:
        return head, None
    return head, [json.loads(line) for line in lines[1:]]


def iso_date(days):
    return datetime.date.fromordinal(days).isoformat() if 1 <= days <= 3652059 else None


def iso_time(ms):
    return "%02d:%02d:%02d.%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def iso_timestamp(hexfloat, separator):
    ms = float.fromhex(hexfloat)
    assert ms == int(ms), "a timestamp with a fraction of a millisecond"
    days, of_day = divmod(int(ms), 86400000)
    date = iso_date(days)
    return None if date is None else date + separator + iso_time(of_day)


def same_double(got, want):
    return (math.isnan(got) and math.isnan(want)) or (got == want and
                                                      math.copysign(1, got) == math.copysign(1, want))


def text_of_double(text):
    return {"Infinity": math.inf, "-Infinity": -math.inf, "NaN": math.nan}.get(text) or float(text)


def check_text_cell(where, cell, value, timestamp_separator):
    """A CSV cell or a JSON string against the engine's value, both written as text."""
    kind, v = value
    if kind == "s":
        ok = cell == v
    elif kind == "i":
        ok = cell == str(v)
    elif kind == "d":
        ok = same_double(text_of_double(cell), float.fromhex(v))
    elif kind == "b":
        ok = cell == ("true" if v else "false")
    elif kind == "date":
        ok = iso_date(v) is None or cell == iso_date(v)
    elif kind == "time":
        ok = cell == iso_time(v)
    elif kind == "ts":
        want = iso_timestamp(v, timestamp_separator)
        ok = want is None or cell == want
    elif kind == "bcd":
        ok = cell == v
    elif kind == "x":
        ok = base64.b64decode(cell, validate=True) == bytes.fromhex(v)
    else:
        ok = False
    if not ok:
        fail(where, f"{cell!r} is not the engine's {value!r}")


# ---- each format read back --------------------------------------------------------------------


def check_csv(where, path, head, records):
    raw = path.read_bytes()
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    names = [name for name, _, _ in head["fields"]]
    if not rows or rows[0] != names:
        fail(where, f"header {rows[:1]} is not {names}")
        return
    if len(rows) - 1 != len(records):
        fail(where, f"{len(rows) - 1} rows, the engine reads {len(records)}")
        return
    if records and not raw.endswith(b"\r\n"):
        fail(where, "records do not end in CRLF")
    for number, (row, record) in enumerate(zip(rows[1:], records), 1):
        for name, cell, value in zip(names, row, record):
            at = f"{where} record {number} {name}"
            if value is None:
                if cell != "":
                    fail(at, f"NULL written as {cell!r}")
            else:
                check_text_cell(at, cell, value, "T")


def check_jsonl(where, path, head, records):
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    if lines[-1] != "":
        fail(where, "the last record has no line end")
    lines = lines[:-1]
    if len(lines) != len(records):
        fail(where, f"{len(lines)} lines, the engine reads {len(records)}")
        return
    names = [name for name, _, _ in head["fields"]]
    for number, (line, record) in enumerate(zip(lines, records), 1):
        obj = json.loads(line, parse_constant=lambda c: fail(where, f"{c} is no JSON"))
        if list(obj) != names:
            fail(where, f"record {number} has keys {list(obj)}")
            continue
        for name, value in zip(names, record):
            got = obj[name]
            at = f"{where} record {number} {name}"
            if value is None:
                if got is not None:
                    fail(at, f"NULL written as {got!r}")
                continue
            kind, v = value
            if kind == "i":
                ok = type(got) is int and got == v
            elif kind == "d":
                want = float.fromhex(v)
                ok = (isinstance(got, str) and not math.isfinite(want) and
                      same_double(text_of_double(got), want)) or (
                          type(got) in (int, float) and same_double(float(got), want))
            elif kind == "b":
                ok = got is v
            else:
                if not isinstance(got, str):
                    fail(at, f"{got!r} should be a string")
                    continue
                check_text_cell(at, got, value, "T")
                continue
            if not ok:
                fail(at, f"{got!r} is not the engine's {value!r}")


def check_sqlite_table(where, db, table, head, records, from_script):
    con = sqlite3.connect(db)
    try:
        rows = con.execute(f'SELECT * FROM "{table}" ORDER BY rowid').fetchall()
        columns = con.execute(f'PRAGMA table_info("{table}")').fetchall()
        index_count = con.execute(
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND "
            "name NOT LIKE 'sqlite_autoindex%'", (table,)).fetchone()[0]
        fields = None if from_script else con.execute(
            "SELECT field_name, paradox_type, size FROM pdx_fields WHERE table_name = ? "
            "ORDER BY position", (table,)).fetchall()
    finally:
        con.close()
    names = [name for name, _, _ in head["fields"]]
    if [c[1] for c in columns] != names:
        fail(where, f"columns {[c[1] for c in columns]} are not {names}")
        return
    keys = sorted((c[5], c[1]) for c in columns if c[5] > 0)
    if [name for _, name in keys] != names[:head["keys"]]:
        fail(where, f"primary key {keys} is not the first {head['keys']} fields")
    if index_count != head["indexes"]:
        fail(where, f"{index_count} indexes, the table has {head['indexes']} secondary indexes")
    if fields is not None and [list(f) for f in fields] != head["fields"]:
        fail(where, f"pdx_fields holds {fields}, the table {head['fields']}")
    if len(rows) != len(records):
        fail(where, f"{len(rows)} rows, the engine reads {len(records)}")
        return

    def expected(value):
        if value is None:
            return None
        kind, v = value
        if kind in ("s", "i"):
            return v
        if kind == "d":
            d = float.fromhex(v)
            if math.isnan(d):
                return "NaN"
            return ("Infinity" if d > 0 else "-Infinity") if from_script and math.isinf(d) else d
        if kind == "b":
            return 1 if v else 0
        if kind == "date":
            return iso_date(v)
        if kind == "time":
            return iso_time(v)
        if kind == "ts":
            return iso_timestamp(v, " ")
        if kind == "bcd":
            # The script's NUMERIC column holds what a double can of it; the database its text.
            return float(decimal.Decimal(v)) if from_script else v
        if kind == "x":
            return bytes.fromhex(v)
        return value

    for number, (row, record) in enumerate(zip(rows, records), 1):
        for name, got, value in zip(names, row, record):
            want = expected(value)
            if value is not None and value[0] == "bcd" and from_script:
                ok = isinstance(got, (int, float)) and float(got) == want
            elif isinstance(want, float):
                ok = isinstance(got, float) and same_double(got, want) or (
                    isinstance(got, int) and float(got) == want and want == int(want))
            elif value is not None and value[0] in ("date", "ts") and want is None:
                ok = True  # beyond what Python's calendar names
            else:
                ok = got == want and type(got) is type(want)
            if not ok:
                fail(f"{where} record {number} {name}", f"{got!r} is not the engine's {value!r}")


# ---- the runs ---------------------------------------------------------------------------------


def export(tool, fmt, table, output, extra=()):
    return subprocess.run([tool, "--format", fmt, "--output", str(output), *extra, str(table)],
                          capture_output=True, text=True)


def check_table(args, table, work, head, records):
    stem = table.name[:table.name.rfind(".")]
    where = str(table.relative_to(table.parents[1]))
    outputs = {}
    for fmt in FORMATS:
        out = work / f"{stem}.{fmt}"
        run = export(args.pdxexport, fmt, table, out)
        if run.returncode != 0:
            fail(f"{where} ({fmt})", f"refused: {run.stderr.strip()}")
            continue
        outputs[fmt] = out
    if "csv" in outputs:
        check_csv(f"{where} csv", outputs["csv"], head, records)
    if "jsonl" in outputs:
        check_jsonl(f"{where} jsonl", outputs["jsonl"], head, records)
    if "sql" in outputs:
        loaded = work / f"{stem}.from-sql.sqlite"
        with open(outputs["sql"], "rb") as script:
            run = subprocess.run(["sqlite3", "-bail", str(loaded)], stdin=script,
                                 capture_output=True, text=True)
        if run.returncode != 0:
            fail(f"{where} sql", f"sqlite3 cannot load the script: {run.stderr.strip()}")
        else:
            check_sqlite_table(f"{where} sql", loaded, stem, head, records, from_script=True)
    if "sqlite" in outputs:
        check_sqlite_table(f"{where} sqlite", outputs["sqlite"], stem, head, records,
                           from_script=False)
    left = sorted(p.name for p in work.iterdir() if p.name.startswith("."))
    if left:
        fail(where, f"temporary files left: {left}")


def check_refused(args, table, work, reason):
    """Every format refuses the table, exits non-zero and leaves an existing output as it was."""
    where = str(table)
    for fmt in FORMATS:
        out = work / f"out.{fmt}"
        out.write_bytes(b"what was there before")
        run = export(args.pdxexport, fmt, table, out)
        if run.returncode == 0:
            fail(where, f"{fmt}: exported a table the engine refuses ({reason})")
        if table.name not in run.stderr:
            fail(where, f"{fmt}: the message does not name the table: {run.stderr.strip()}")
        if out.read_bytes() != b"what was there before":
            fail(where, f"{fmt}: the earlier output was changed")
        others = sorted(p.name for p in work.iterdir() if p != out)
        if others:
            fail(where, f"{fmt}: files left behind: {others}")
        out.unlink()
    return run.stderr


def pxlib_counts():
    """PX_get_num_records of a table through pxlib, or None where pxlib is not installed."""
    name = ctypes.util.find_library("px")
    if name is None:
        return None
    px = ctypes.CDLL(name)
    px.PX_new.restype = ctypes.c_void_p
    px.PX_open_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    px.PX_get_num_records.argtypes = [ctypes.c_void_p]
    px.PX_close.argtypes = [ctypes.c_void_p]
    px.PX_delete.argtypes = [ctypes.c_void_p]
    px.PX_boot()

    def count(path):
        doc = px.PX_new()
        try:
            if px.PX_open_file(doc, str(path).encode()) < 0:
                return None
            n = px.PX_get_num_records(doc)
            px.PX_close(doc)
            return n
        finally:
            px.PX_delete(doc)

    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pdxexport", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--samples", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velda_export_") as tmp:
        tmp = pathlib.Path(tmp)
        fixtures = tmp / "fixtures" / "made"
        fixtures.mkdir(parents=True)
        subprocess.run([args.dump, "--fixtures", str(fixtures)], check=True)
        tables = sorted(p for p in pathlib.Path(args.samples).rglob("*")
                        if p.suffix.lower() == ".db")
        tables += sorted(fixtures.glob("*.DB"))

        # A damaged copy: a block of a large table zeroed.
        damaged_dir = tmp / "fixtures" / "damaged"
        damaged_dir.mkdir()
        for part in pathlib.Path(args.samples, "areas").glob("ZIPCODES.*"):
            shutil.copy(part, damaged_dir / part.name)
        damaged = damaged_dir / "ZIPCODES.DB"
        with open(damaged, "r+b") as f:
            header_size = int.from_bytes(f.read(4)[2:4], "little")
            f.seek(header_size + 5 * 2048)
            f.write(bytes(2048))
        tables.append(damaged)

        count = pxlib_counts()
        checked = refused = seconded = 0
        for n, table in enumerate(tables):
            head, records = dump(args.dump, table)
            work = tmp / f"work{n}"
            work.mkdir()
            if records is None:
                stderr = check_refused(args, table, work, head["error"])
                if table == damaged and "pdxrepair" not in stderr:
                    fail(str(table), f"the refusal does not name pdxrepair: {stderr.strip()}")
                refused += 1
                continue
            if head["records"] != len(records):
                fail(str(table), f"header counts {head['records']}, scan gives {len(records)}")
            check_table(args, table, work, head, records)
            if count is not None:
                theirs = count(table)
                if theirs is not None:
                    seconded += 1
                    if theirs != len(records):
                        fail(str(table), f"pxlib counts {theirs} records, the export has {len(records)}")
            checked += 1
        for expected in ("encrypted.db", "Unknown.DB", "ZIPCODES.DB"):
            if not any(t.name == expected for t in tables):
                fail(expected, "missing from the cases")

        # A whole directory: one database holding every table, or a folder of one file each.
        db_dir = pathlib.Path(args.samples, "db")
        stems = sorted(p.stem for p in db_dir.iterdir() if p.suffix.lower() == ".db")
        run = subprocess.run([args.pdxexport, "--format", "sqlite", "--output",
                              str(tmp / "all.sqlite"), str(db_dir)], capture_output=True, text=True)
        if run.returncode != 0:
            fail("db/ to sqlite", run.stderr.strip())
        else:
            con = sqlite3.connect(tmp / "all.sqlite")
            names = sorted(r[0] for r in con.execute(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'pdx_fields'"))
            con.close()
            if names != stems:
                fail("db/ to sqlite", f"tables {names}, the folder has {stems}")
        run = subprocess.run([args.pdxexport, "--format", "jsonl", "--output", str(tmp / "all"),
                              str(db_dir)], capture_output=True, text=True)
        files = sorted(p.name for p in (tmp / "all").iterdir()) if (tmp / "all").exists() else []
        if run.returncode != 0 or files != sorted(s + ".jsonl" for s in stems):
            fail("db/ to jsonl", f"{files} {run.stderr.strip()}")

    print(f"{checked} tables compared in {len(FORMATS)} formats, {refused} refused as expected; "
          + (f"pxlib agrees on the record counts of {seconded}" if count else "pxlib not installed"))
    for f in failures[:50]:
        print("FAIL", f)
    if len(failures) > 50:
        print(f"... and {len(failures) - 50} more")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
