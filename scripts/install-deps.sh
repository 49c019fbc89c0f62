#!/usr/bin/env bash
# Installs everything the program, its build and its tests need on Debian 12.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang-format dpkg-dev ccache
  qt6-base-dev            # Widgets, Qt Test, offscreen and xcb platforms
  qt6-charts-dev libqt6charts6  # the Pareto chart of the results window
  fonts-liberation        # metric-compatible stand-ins for the classic Windows faces
  alsa-utils              # aplay, which plays the failure sound
  xvfb xauth xdotool imagemagick x11-utils  # tests through a real X window
  libudev-dev             # port discovery and hot-plug
  umockdev libumockdev-dev  # mocked serial devices for the port tests
  libqt6sql6-sqlite libqt6sql6-psql  # the results database drivers
  postgresql              # the server the results tests start for themselves
  strace time             # what a run opens, and its peak memory (tests, benchmarks)
  libpam0g-dev            # an engineer's unlock of a locked station
  libpam-wrapper libnss-wrapper  # PAM users and Unix groups of the tests, none on the system
  libqpid-proton-cpp12-dev  # AMQP 1.0 messages to the factory
  rabbitmq-server         # the broker the message tests start for themselves
  libqrencode-dev fonts-dejavu-core  # certificates: the run's QR code, embedded fonts
  poppler-utils zbar-tools  # certificates read back by independent readers in the tests
  libevdev-dev            # scanners bound to a slot
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
