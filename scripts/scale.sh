#!/usr/bin/env bash
# Large-data runs of the command line on the embedded engine, each in a
# process of its own so that its peak resident size can be read:
#
#   sync   a 1,000,000-row snapshot (binary form) exported from a 1,000,000-row
#          table, half of its keys changed to new ones, then written back by a
#          keyed run (half updates, half inserts); the table is checked after.
#   blobs  "open" of 10,000 rows each holding a 100 KB text BLOB and a 100 KB
#          binary BLOB (about 2 GB), saved as a snapshot and loaded again.
#
# Prints wall time, peak resident size and the data's own size for each step.
# The databases are built once under the data folder (several GB); the
# working copy has forced writes off, because these runs check completeness
# and memory, not speed (a million synchronous commits would take hours here).
#
# Usage: scripts/scale.sh [sync|blobs]...   (default: both)
#
# Environment:
#   TABWELL_BUILD_DIR   build folder with the program (default: build/)
#   TABWELL_SCALE_DATA  data folder (default: <build folder>/scaledata)
#   TABWELL_SCALE_ROWS  rows of the sync table and snapshot (default 1000000)
#   TABWELL_SCALE_BLOBS rows of the BLOB table (default 10000)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TABWELL_BUILD_DIR:-$root/build}"
data="${TABWELL_SCALE_DATA:-$build_dir/scaledata}"
rows="${TABWELL_SCALE_ROWS:-1000000}"
blob_rows="${TABWELL_SCALE_BLOBS:-10000}"
program="$build_dir/tabwell"
export QT_QPA_PLATFORM=offscreen

case "${1:-}" in
    -h | --help)
        sed -n '2,23s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
        exit 0
        ;;
esac
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(sync blobs)

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --target tabwell -j"$(nproc)" >/dev/null
mkdir -p "$data"
# Figures go to the standard output even where a step's own output is thrown away.
exec 3>&1

# The program's connection settings point at $1.
use_database() {
    printf '[Larvex]\nDriverName=Interbase\nDatabase=%s\nUser_Name=SYSDBA\nServerCharSet=UTF8\nSQLDialect=3\n' \
        "$1" >"$data/connections.ini"
    export TABWELL_CONNECTION_FILE="$data/connections.ini"
}

isql() { isql-fb -q -b -ch UTF8 "$@"; }

# One scalar from a query, through isql.
scalar() {
    isql -user SYSDBA "$1" <<<"SET HEADING OFF; $2;" | tr -d ' \n'
}

# Runs a command with /usr/bin/time; prints "<label>: <wall> s, peak RSS <MiB> MiB".
measure() {
    local label="$1"
    shift
    local report="$data/time.txt"
    /usr/bin/time -f '%e %M' -o "$report" "$@"
    read -r wall kib <"$report"
    printf '%-40s %8.1f s   peak RSS %8.1f MiB\n' "$label:" "$wall" "$(bc -l <<<"$kib / 1024")" >&3
    last_rss_mib=$(bc -l <<<"$kib / 1024")
}

mib() { bc -l <<<"$(stat -c %s "$1") / 1048576"; }

# Builds database $1 (page size $2) once from the fill script on standard
# input, which ends inside a SET TERM ^ block. It is filled under a temporary
# name and renamed when committed, so an interrupted fill is never taken for
# a finished one.
fill_once() {
    local master="$1" page_size="$2"
    if [ -f "$master" ]; then
        cat >/dev/null
        return
    fi
    echo "building $master (once)"
    rm -f "$master.part"
    {
        printf "CREATE DATABASE '%s' USER 'SYSDBA' PAGE_SIZE %s DEFAULT CHARACTER SET UTF8;\n" "$master.part" "$page_size"
        cat
        printf 'SET TERM ; ^\nCOMMIT;\n'
    } | isql
    mv "$master.part" "$master"
}

run_sync() {
    local master="$data/scale_sync_$rows.fdb" work="$data/scale_sync_work.fdb"
    fill_once "$master" 8192 <<EOF
CREATE TABLE STOCK (PROD_ID VARCHAR(20) NOT NULL PRIMARY KEY, PROD_NAME VARCHAR(60),
  PRICE NUMERIC(9,2), QTY INTEGER, ADV_MON_DIS INTEGER, UPDATED_AT TIMESTAMP);
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE i INTEGER = 0;
BEGIN
  WHILE (i < $rows) DO BEGIN
    INSERT INTO STOCK VALUES ('P' || LPAD(:i, 8, '0'),
      IIF(MOD(:i, 10) = 3, '玫瑰花束 ' || :i, 'Fresh flower bouquet no. ' || :i),
      MOD(:i, 1000000) / 100.00, MOD(:i, 1000), IIF(MOD(:i, 10) = 0, NULL, MOD(:i, 30)),
      DATEADD(:i SECOND TO TIMESTAMP '2024-01-01 08:00:00'));
    i = i + 1;
  END
END^
EOF
    cp "$master" "$work"
    gfix -user SYSDBA -write async "$work"
    use_database "$work"

    # Even rows keep their key (updates with new quantities), odd rows get a
    # new one (inserts).
    local snap="$data/scale_sync.cds"
    measure "export $rows rows (open + save)" "$program" export \
        "SELECT IIF(MOD(CAST(SUBSTRING(PROD_ID FROM 2) AS INTEGER), 2) = 0, PROD_ID, 'N' || SUBSTRING(PROD_ID FROM 2)) AS PROD_ID, PROD_NAME, PRICE, QTY + 1 AS QTY, ADV_MON_DIS, UPDATED_AT FROM STOCK" \
        "$snap" 2>/dev/null
    local file_mib
    file_mib=$(mib "$snap")
    printf '%-40s %8.1f MiB\n' "snapshot file" "$file_mib"
    measure "sync $rows rows keyed on PROD_ID" "$program" sync "$snap" --table STOCK --key PROD_ID --yes 2>"$data/sync.err"
    printf '%-40s %8.2f\n' "peak RSS / snapshot file" "$(bc -l <<<"$last_rss_mib / $file_mib")"
    tail -n 2 "$data/sync.err"

    local half=$((rows / 2)) total changed inserted
    total=$(scalar "$work" "SELECT COUNT(*) FROM STOCK")
    inserted=$(scalar "$work" "SELECT COUNT(*) FROM STOCK WHERE PROD_ID STARTING WITH 'N'")
    changed=$(scalar "$work" "SELECT COUNT(*) FROM STOCK WHERE PROD_ID STARTING WITH 'P' AND MOD(CAST(SUBSTRING(PROD_ID FROM 2) AS INTEGER), 2) = 0 AND QTY = MOD(CAST(SUBSTRING(PROD_ID FROM 2) AS INTEGER), 1000) + 1")
    printf 'table after the run: %s rows (want %s), %s inserted (want %s), %s updated (want %s)\n' \
        "$total" "$((rows + rows - half))" "$inserted" "$((rows - half))" "$changed" "$half"
    [ "$total" -eq $((rows + rows - half)) ] && [ "$inserted" -eq $((rows - half)) ] && [ "$changed" -eq "$half" ]
}

run_blobs() {
    local master="$data/scale_blobs_$blob_rows.fdb"
    # Each BLOB is 100 KB: sixteen 6,400-byte pieces (a UTF8 VARCHAR holds
    # at most 8,191 characters), the row number first so that no two rows
    # are alike.
    fill_once "$master" 16384 <<EOF
CREATE TABLE DOCS (ID INTEGER NOT NULL PRIMARY KEY, BODY BLOB SUB_TYPE TEXT, IMAGE BLOB SUB_TYPE BINARY);
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 0;
  DECLARE j INTEGER;
  DECLARE body BLOB SUB_TYPE TEXT;
BEGIN
  WHILE (i < $blob_rows) DO BEGIN
    body = '';
    j = 0;
    WHILE (j < 16) DO BEGIN
      body = body || RPAD(i || '.' || j || ' ', 6400, 'text of a hundred kilobytes ');
      j = j + 1;
    END
    INSERT INTO DOCS VALUES (:i, :body, CAST(:body AS BLOB SUB_TYPE BINARY));
    i = i + 1;
  END
END^
EOF
    use_database "$master"
    local data_mib
    data_mib=$(bc -l <<<"$blob_rows * 2 * 102400 / 1048576")
    printf '%-40s %8.1f MiB\n' "BLOB data" "$data_mib"
    local snap="$data/scale_blobs.cds" base
    # The program and the engine alone, to tell their own memory from the data's.
    measure "baseline: a one-row query" "$program" query "SELECT COUNT(*) FROM DOCS" >/dev/null
    base=$last_rss_mib
    measure "open + save $blob_rows BLOB rows" "$program" export "SELECT ID, BODY, IMAGE FROM DOCS" "$snap" 2>/dev/null
    printf '%-40s %8.2f\n' "(peak RSS - baseline) / BLOB data" "$(bc -l <<<"($last_rss_mib - $base) / $data_mib")"
    measure "load the snapshot (import)" "$program" import "$snap" >/dev/null 2>"$data/import.err"
    printf '%-40s %8.2f\n' "peak RSS / BLOB data (no engine)" "$(bc -l <<<"$last_rss_mib / $data_mib")"
    tail -n 1 "$data/import.err"
}

for r in "${runs[@]}"; do
    case "$r" in
        sync) run_sync ;;
        blobs) run_blobs ;;
        *)
            echo "scale.sh: unknown run '$r' (sync, blobs)" >&2
            exit 2
            ;;
    esac
done
