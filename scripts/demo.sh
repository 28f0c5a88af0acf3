#!/usr/bin/env bash
# Builds korvel and runs its main job on a demo project in demo-project/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
KORVEL="$PWD/build/korvel"
rm -rf demo-project && mkdir demo-project && cd demo-project
"$KORVEL" --version
"$KORVEL" --help
