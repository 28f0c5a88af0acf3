#!/usr/bin/env bash
# Installs everything korvel needs to build, run its demo and pass its tests on Debian 12.
# Non-interactive and idempotent: a second run only checks what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libtomlplusplus-dev libpugixml-dev
  libpq-dev libfmt-dev libgtest-dev libutf8proc-dev libpcre2-dev libssl-dev zlib1g-dev
  python3 python3-venv python3-pip
  postgresql postgresql-client tmux
)
# clang-15 builds the fuzz targets; libclang-common-15-dev holds its sanitizer and libFuzzer runtimes;
# clang-format-15 checks that the sources keep the project's format.
TEST_DEB_PACKAGES=(libreoffice-calc-nogui python3-sqlalchemy python3-alembic clang-15 libclang-common-15-dev valgrind clang-format-15
  bash-completion zsh fish groff man-db)

want=("${DEB_PACKAGES[@]}")
if [ "${1:-}" = "--tests" ]; then want+=("${TEST_DEB_PACKAGES[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "${1:-}" = "--tests" ]; then
  # Python packages of the end-to-end suite live in a virtual environment of the repository.
  if [ ! -x .venv-test/bin/python ]; then
    /usr/bin/python3 -m venv .venv-test
  fi
  .venv-test/bin/python -m pip install -q --disable-pip-version-check -r tests/e2e/requirements.txt
fi
