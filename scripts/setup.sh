#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test dorvik. Idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

PYTHON=${PYTHON:-python3}
PYARROW_VERSION=26.0.1

APT_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config openssl
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libtbb-dev libabsl-dev libtsl-ordered-map-dev nlohmann-json3-dev
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

need_pip=()
"$PYTHON" - "$PYARROW_VERSION" <<'PY' || need_pip+=("pyarrow==$PYARROW_VERSION")
import sys
import pyarrow
sys.exit(0 if pyarrow.__version__ == sys.argv[1] else 1)
PY
"$PYTHON" -c "import pytest" 2>/dev/null || need_pip+=("pytest")
"$PYTHON" -c "import scikit_build_core" 2>/dev/null || need_pip+=("scikit-build-core>=0.10")
"$PYTHON" -c "import cmake" 2>/dev/null || command -v cmake >/dev/null || need_pip+=("cmake")
if ((${#need_pip[@]})); then
  echo "setup: installing Python packages: ${need_pip[*]}"
  "$PYTHON" -m pip install -q "${need_pip[@]}"
fi
echo "setup: ok"
