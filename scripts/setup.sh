#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the Windows build need.
# Safe to run again: apt-get skips what is installed already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix wine wine64 wixl msitools
  ca-certificates openssl
  faketime
  ccache
  prometheus prometheus-node-exporter
)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
