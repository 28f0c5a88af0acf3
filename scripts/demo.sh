#!/usr/bin/env bash
# Builds korvel and runs its main jobs on a demo project in demo-project/: init, validate,
# the workbook, and the SQLAlchemy models.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
KORVEL="$PWD/build/korvel"
rm -rf demo-project && mkdir demo-project && cd demo-project
"$KORVEL" --version
"$KORVEL" init
python3 ../examples/make_demo_data.py .
"$KORVEL" validate
"$KORVEL" xlsx
"$KORVEL" sync
"$KORVEL" gen models
echo
echo "Demo project: $PWD"
echo "  workbook: .korvel/output/schema.xlsx"
echo "  models:   .korvel/output/models"
