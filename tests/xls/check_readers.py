#!/usr/bin/python3
"""Opens worksheet files with spreadsheet readers that nobody here wrote and
compares every cell with what the grid showed.

usage: check_readers.py EXPECTED.json WORKDIR

EXPECTED.json holds {"files": [{"path", "form": "xls"|"xlsx", "readers": [...],
"rows": [[cell, ...], ...]}]}. An XLS cell is the text the reader must show.
An XLSX cell is {"type": "s"|"n"|"d"|"b"|"e", "value": ..., "shown": text}:
a string, a number, a date (value "YYYY-MM-DD", "HH:MM:SS" or both), a
boolean or an empty cell; "shown" is the text a reader that formats cells
(LibreOffice, Gnumeric) shows for it, "shown_libreoffice" or "shown_gnumeric"
the text one of them shows where they differ.

Readers: "libreoffice" (soffice --headless --convert-to csv, UTF-8, all the
files in one call, its own profile under WORKDIR), "gnumeric" (ssconvert to
CSV), "xlrd" (XLS), "openpyxl" (XLSX). Prints one line per reader and file,
and the first differences; exits 1 when any cell differs."""
import concurrent.futures
import csv
import datetime
import json
import os
import re
import subprocess
import sys

MAX_REPORTED = 10


def csv_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return [row for row in csv.reader(f)]


def shown_rows(entry, reader):
    """The texts a formatting reader shows for an exported file, by its form;
    "shown_<reader>" where that reader shows a cell its own way."""
    if entry["form"] == "xls":
        return entry["rows"]
    return [[c.get("shown_" + reader, c.get("shown", "")) for c in row] for row in entry["rows"]]


def compare(expected, actual, differences):
    """Compares two tables of cells; a missing trailing cell or row reads as empty."""
    rows = max(len(expected), len(actual))
    for r in range(rows):
        e_row = expected[r] if r < len(expected) else []
        a_row = actual[r] if r < len(actual) else []
        for c in range(max(len(e_row), len(a_row))):
            e = e_row[c] if c < len(e_row) else ""
            a = a_row[c] if c < len(a_row) else ""
            if e != a:
                differences.append((r, c, e, a))


def cell_name(r, c):
    letters = ""
    c += 1
    while c:
        c, rem = divmod(c - 1, 26)
        letters = chr(65 + rem) + letters
    return "%s%d" % (letters, r + 1)


def report(reader, entry, differences):
    name = os.path.basename(entry["path"])
    if not differences:
        print("%s %s: every cell as shown (%d rows)" % (reader, name, len(entry["rows"])))
        return True
    print("%s %s: %d cells differ" % (reader, name, len(differences)))
    for r, c, e, a in differences[:MAX_REPORTED]:
        print("  %s: expected %r, read %r" % (cell_name(r, c), str(e)[:80], str(a)[:80]))
    return False


def run_libreoffice(entries, workdir):
    stems = [os.path.splitext(os.path.basename(s["path"]))[0] for s in entries]
    if len(set(stems)) != len(stems):
        raise SystemExit("check_readers.py: the office names its CSV files after the files' stems, "
                         "which must differ")
    outdir = os.path.join(workdir, "libreoffice")
    os.makedirs(outdir, exist_ok=True)
    profile = "file://" + os.path.join(workdir, "lo-profile")
    # One call for every file: the office takes seconds to start.
    cmd = [
        "soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore",
        "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true",
        "--outdir", outdir,
    ] + [s["path"] for s in entries]
    env = dict(os.environ, HOME=workdir)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, timeout=600)
    ok = True
    for s in entries:
        out = os.path.join(outdir, os.path.splitext(os.path.basename(s["path"]))[0] + ".csv")
        differences = []
        if not os.path.exists(out):
            differences.append((0, 0, "a converted file", "none"))
        else:
            compare(shown_rows(s, "libreoffice"), csv_rows(out), differences)
        ok = report("libreoffice", s, differences) and ok
    return ok


def run_gnumeric(entry, workdir):
    out = os.path.join(workdir, "gnumeric-" + os.path.basename(entry["path"]) + ".csv")
    env = dict(os.environ, HOME=workdir)
    # The configurable text exporter: with "format=preserve" each cell's
    # text is what its number format shows (the plain CSV one writes dates
    # in its own form).
    subprocess.run(["ssconvert", "--export-type=Gnumeric_stf:stf_assistant", "--export-options=format=preserve",
                    entry["path"], out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, timeout=600)
    # Gnumeric shows a negative number with the typographic minus sign U+2212.
    actual = [[cell.replace("\u2212", "-") for cell in row] for row in csv_rows(out)]
    differences = []
    compare(shown_rows(entry, "gnumeric"), actual, differences)
    return report("gnumeric", entry, differences)


def hold_all_xlrd_rows():
    """xlrd holds sheets of files before BIFF8 to the 16,384 rows of Excel 2
    to 5; our files use the format's full 16-bit row numbers."""
    import xlrd.sheet

    init = xlrd.sheet.Sheet.__init__

    def init_all_rows(self, *args, **kwargs):
        init(self, *args, **kwargs)
        self.utter_max_rows = 65536

    xlrd.sheet.Sheet.__init__ = init_all_rows


def run_xlrd(entry):
    import xlrd

    book = xlrd.open_workbook(entry["path"], logfile=sys.stderr)  # texts decoded as CODEPAGE says
    sheet = book.sheet_by_index(0)
    actual = [[sheet.cell_value(r, c) for c in range(sheet.ncols)] for r in range(sheet.nrows)]
    differences = []
    compare(entry["rows"], actual, differences)
    return report("xlrd", entry, differences)


def typed(cell):
    """What openpyxl should give for an XLSX cell as the test describes it."""
    t = cell["type"]
    if t == "e":
        return None
    return cell["value"]


ESCAPE = re.compile("_x([0-9A-Fa-f]{4})_")


def from_openpyxl(value, expected):
    if isinstance(value, str):
        # openpyxl 3.0 leaves the format's _xHHHH_ escapes (a control
        # character, a CR, an underscore that would start one) in cell texts;
        # they are undone here as the format says, as the other readers do.
        return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), value)
    if isinstance(value, datetime.datetime):
        if expected is not None and isinstance(expected, str) and len(expected) == 10:
            return value.strftime("%Y-%m-%d")
        return value.strftime("%Y-%m-%d %H:%M:%S")
    if isinstance(value, datetime.time):
        return value.strftime("%H:%M:%S")
    if isinstance(value, datetime.date):
        return value.strftime("%Y-%m-%d")
    if isinstance(value, int) and not isinstance(value, bool):
        return float(value)
    return value


def run_openpyxl(entry):
    import openpyxl

    book = openpyxl.load_workbook(entry["path"], read_only=True)
    sheet = book.worksheets[0]
    expected = [[typed(c) for c in row] for row in entry["rows"]]
    actual = []
    for r, row in enumerate(sheet.iter_rows(values_only=True)):
        e_row = expected[r] if r < len(expected) else []
        actual.append([from_openpyxl(v, e_row[c] if c < len(e_row) else None) for c, v in enumerate(row)])
    expected = [[float(v) if isinstance(v, int) and not isinstance(v, bool) else v for v in row] for row in expected]
    # read_only sheets pad rows with None to the sheet's width.
    differences = []
    compare([[("" if v is None else v) for v in row] for row in expected],
            [[("" if v is None else v) for v in row] for row in actual], differences)
    # Numbers compare as the doubles the file holds.
    differences = [d for d in differences
                   if not (isinstance(d[2], float) and isinstance(d[3], float) and d[2] == d[3])]
    return report("openpyxl", entry, differences)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        entries = json.load(f)["files"]
    workdir = sys.argv[2]
    # The readers run side by side: the office and Gnumeric are processes of
    # their own, and each takes many seconds on a large file.
    if any("xlrd" in s["readers"] for s in entries):
        hold_all_xlrd_rows()
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        office = [s for s in entries if "libreoffice" in s["readers"]]
        if office:
            jobs.append(pool.submit(run_libreoffice, office, workdir))
        for s in entries:
            if "gnumeric" in s["readers"]:
                jobs.append(pool.submit(run_gnumeric, s, workdir))
            if "xlrd" in s["readers"]:
                jobs.append(pool.submit(run_xlrd, s))
            if "openpyxl" in s["readers"]:
                jobs.append(pool.submit(run_openpyxl, s))
        results = [job.result() for job in jobs]
    ok = all(results)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
