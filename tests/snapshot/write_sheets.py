#!/usr/bin/python3
"""Writes the price list that the spreadsheet-loading tests read back, with
writers that nobody here wrote.

usage: write_sheets.py WORKDIR

Writes WORKDIR/openpyxl.xlsx with openpyxl, then has LibreOffice convert it
to WORKDIR/libreoffice/openpyxl.xlsx and WORKDIR/libreoffice/openpyxl.csv
(UTF-8, comma-separated, texts quoted where needed), in one office call with
its own profile under WORKDIR.

Also with openpyxl: formula.xlsx (a formula openpyxl saves without a value),
hidden.xlsx (a hidden first sheet before the price list) and scientific.xlsx
(numbers in the scientific format), the last converted by LibreOffice too,
which writes its own format code for it."""
import datetime
import os
import subprocess
import sys

import openpyxl

ROWS = [
    ["ID", "NAME", "PRICE", "SOLD_ON", "UPDATED", "ACTIVE", "NOTE"],
    [1, "白百合", 12.5, datetime.date(2024, 1, 5), datetime.datetime(2024, 1, 5, 13, 14, 15), True, None],
    [2, 'say "hi", ok', 0.1, datetime.date(1999, 12, 31), datetime.datetime(2000, 2, 29, 0, 0, 1), False,
     "two\nlines"],
    [3, None, 1234567.25, None, None, None, "x"],
]


def main():
    workdir = sys.argv[1]
    book = openpyxl.Workbook()
    sheet = book.active
    for row in ROWS:
        sheet.append(row)
    for cell in sheet["D"][1:]:
        cell.number_format = "yyyy-mm-dd"
    for cell in sheet["E"][1:]:
        cell.number_format = "yyyy-mm-dd hh:mm:ss"
    # A second sheet: only the first is read.
    book.create_sheet("Other").append(["NOT", "READ"])
    source = os.path.join(workdir, "openpyxl.xlsx")
    book.save(source)

    book = openpyxl.Workbook()
    book.active.append(["QTY", "TWICE"])
    book.active.append([2, "=A2*2"])
    book.save(os.path.join(workdir, "formula.xlsx"))

    book = openpyxl.Workbook()
    old = book.active
    old.title = "Old"
    old.append(["PRICE"])
    old.append([9])
    old.sheet_state = "hidden"
    prices = book.create_sheet("Prices")
    prices.append(["PRICE"])
    prices.append([12])
    book.active = 1
    book.save(os.path.join(workdir, "hidden.xlsx"))

    book = openpyxl.Workbook()
    book.active.append(["SCI"])
    for v in [12345.678, 0.0015]:
        book.active.append([v])
        book.active.cell(row=book.active.max_row, column=1).number_format = "0.00E+00"
    scientific = os.path.join(workdir, "scientific.xlsx")
    book.save(scientific)

    outdir = os.path.join(workdir, "libreoffice")
    os.makedirs(outdir, exist_ok=True)
    profile = "file://" + os.path.join(workdir, "lo-profile")
    env = dict(os.environ, HOME=workdir)
    for target in ["xlsx:Calc MS Excel 2007 XML",
                   "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true"]:
        subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore",
                        "--convert-to", target, "--outdir", outdir, source, scientific],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, timeout=600)


if __name__ == "__main__":
    main()
