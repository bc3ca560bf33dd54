#!/usr/bin/env bash
# Installs the Debian 12 packages that Tabwell needs to build, run and test,
# and only those that are missing: when everything is present it neither
# needs root nor touches the network. Everything it prints, apt's output
# included, goes to stderr, so that a caller's stdout holds only its own.
set -euo pipefail

PACKAGES=(
    # toolchain
    build-essential cmake ninja-build pkg-config
    # Qt 6 Widgets (pulls the OpenGL/Vulkan headers its CMake package wants)
    qt6-base-dev
    # Firebird: client headers and library, embedded engine, isql-fb, server
    firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
    firebird3.0-server
    # libraries of the core and the tests
    libgtest-dev libxxhash-dev libxml2-dev
    # locale definitions the text-form tests compile (zh_TW, de_DE, en_US,
    # hi_IN, ko_KR, ar_SA as UTF-8)
    locales
    # the EMPLOYEE example database (employee.sql.gz) the tests build
    firebird3.0-examples
    # XLSX workbooks
    libxlsxwriter-dev
    # reading XLSX workbooks (the zip archive; its XML parts go through libxml2)
    libzip-dev
    # the window's Chinese captions; Qt's own dialogs and buttons in the
    # locale's language (qtbase_zh_TW.qm and the others)
    fonts-wqy-microhei qt6-translations-l10n
    # reading written spreadsheets back in tests, with readers nobody here wrote
    python3 python3-xlrd python3-openpyxl libreoffice-calc-nogui gnumeric
    # fuzz targets (libFuzzer); the layout check of scripts/test.sh
    # (clang-format)
    clang clang-format
    # running the window without a display (screenshots, run.sh fallback)
    xvfb xauth
    # the package: its PNG icon drawn from the SVG (rsvg-convert), cpack's
    # dependency list (dpkg-shlibdeps), and the test stage's checks of it
    librsvg2-bin dpkg-dev desktop-file-utils man-db file
    # driving the window under Xvfb and taking its pictures
    xdotool imagemagick
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
    if [[ "$status" != installed ]]; then
        missing+=("$pkg")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#PACKAGES[@]} packages are installed" >&2
    exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
if [[ "$(id -u)" -ne 0 ]]; then
    echo "install-deps: installing packages needs root (run this script as root)" >&2
    exit 1
fi

# Noninteractive: firebird3.0-server asks for a SYSDBA password through
# debconf; left unanswered it generates one and writes it to
# /etc/firebird/3.0/SYSDBA.password, which is what the tests read.
export DEBIAN_FRONTEND=noninteractive
apt-get update >&2
apt-get install -y --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    "${missing[@]}" >&2
