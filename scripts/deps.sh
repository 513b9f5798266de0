#!/usr/bin/env bash
# Installs what building and testing need, only where it is missing. Idempotent.
set -euo pipefail

apt_packages=(g++ pkg-config libre2-dev libabsl-dev libgtest-dev libbenchmark-dev libicu-dev
              pypy3 pypy3-dev pypy3-venv clang)
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
updated=0
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "deps: installing ${missing[*]}"
  [ $updated -eq 1 ] || $SUDO apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
}
apt_install "${apt_packages[@]}"
# libFuzzer comes with the runtime libraries of the installed clang's own version.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
apt_install "libclang-rt-${clang_major}-dev"

py=${PYTHON:-python3}
need_pip=()
for m in pytest hypothesis scikit_build_core cmake ninja mypy; do
  "$py" -c "import $m" 2>/dev/null || need_pip+=("$m")
done
if [ ${#need_pip[@]} -gt 0 ]; then
  pkgs=("${need_pip[@]/scikit_build_core/scikit-build-core}")
  echo "deps: pip installing ${pkgs[*]}"
  "$py" -m pip install -q "${pkgs[@]}"
fi

# A PyPy environment for the Python tests under PyPy.
venv=${TVK_PYPY_VENV:-build/pypy-venv}
if [ ! -x "$venv/bin/python" ]; then
  pypy3 -m venv "$venv"
fi
"$venv/bin/python" -c "import pytest, hypothesis" 2>/dev/null || "$venv/bin/python" -m pip install -q pytest hypothesis
