#!/usr/bin/python3
"""Reads a worksheet file with xlrd, a reader independent of the writer, and
prints what it found as JSON: the sheet's size as xlrd counts it, the bounds
of its DIMENSIONS record, and every cell as [type, text] (type is xlrd's
cell type number; 1 is text, 0 an empty cell xlrd filled in)."""
import json
import sys

import xlrd
import xlrd.sheet

# xlrd holds sheets of files before BIFF8 to the 16,384 rows of Excel 2 to 5
# and stops at the first cell past them. Our files address rows with the
# format's full 16-bit row numbers, so the reader is let read all of them;
# it still parses every record itself.
_sheet_init = xlrd.sheet.Sheet.__init__


def _sheet_init_all_rows(self, *args, **kwargs):
    _sheet_init(self, *args, **kwargs)
    self.utter_max_rows = 65536


xlrd.sheet.Sheet.__init__ = _sheet_init_all_rows


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: read_xls.py FILE [ENCODING]", file=sys.stderr)
        return 2
    # Without an encoding, xlrd decodes the texts as the file's CODEPAGE
    # record says, as the spreadsheet readers do.
    override = sys.argv[2] if len(sys.argv) == 3 else None
    book = xlrd.open_workbook(sys.argv[1], encoding_override=override, logfile=sys.stderr)
    sheet = book.sheet_by_index(0)
    rows = []
    for r in range(sheet.nrows):
        rows.append([[sheet.cell_type(r, c), sheet.cell_value(r, c)] for c in range(sheet.ncols)])
    json.dump(
        {
            "sheets": book.nsheets,
            "nrows": sheet.nrows,
            "ncols": sheet.ncols,
            "dim_rows": sheet._dimnrows,
            "dim_cols": sheet._dimncols,
            "cells": rows,
        },
        sys.stdout,
        ensure_ascii=True,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
