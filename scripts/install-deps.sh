#!/usr/bin/env bash
# Installs what building and testing chromasieve needs on Debian (bookworm).
# Run as root; does nothing for packages already present.
set -euo pipefail
packages=(
  # build
  g++ cmake ninja-build pkg-config binutils
  # tests and benchmarks
  libgtest-dev libbenchmark-dev
  # the command's peak memory in its tests (GNU time)
  time
  # the chromasieve command: image files, video through pipes, chunked rendering
  libopenimageio-dev ffmpeg parallel nlohmann-json3-dev
  # video files read and written by the command (its video module)
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  # the cluster tests: ssh hosts, a one-node Slurm cluster, reading the reports
  openssh-server openssh-client slurm-wlm munge jq
  # the frei0r plug-ins: the interface, and the hosts the tests run them in
  frei0r-plugins-dev frei0r-plugins melt gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # the tuning panel: its web server, PNG pictures, the page tested in headless Chromium
  libcpp-httplib-dev libpng-dev chromium chromium-driver python3-selenium
  # reliability: fuzzers and sanitizers (clang, libFuzzer), readable reports, memcheck
  clang libclang-rt-14-dev llvm valgrind
  # the manual page's test renders it with groff
  groff-base
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
