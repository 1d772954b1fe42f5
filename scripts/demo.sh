#!/usr/bin/env bash
# The main job on data the project makes itself.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" "$root/build"
echo "The demo run is not available yet: the run driver and the data tools are still being built."
exit 1
