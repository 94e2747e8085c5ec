#!/usr/bin/env bash
# Installs everything the build, the tests and the program need on Debian 12.
# Idempotent: packages already present are skipped by apt, built sources are kept.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo -E "$0" "$@"; fi
  echo "install-deps: must run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-19 libclang-rt-19-dev clang-format-16
  # shared utilities
  libgtest-dev libgmock-dev nlohmann-json3-dev libfmt-dev libpcre2-dev libboost1.74-dev zlib1g-dev
  libssl-dev libbrotli-dev libcurl4-openssl-dev
  # desktop framework
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus dbus-x11 imagemagick x11-utils xdotool libayatana-appindicator3-dev
  libsecret-1-dev gnome-keyring libfido2-dev libudev-dev
  # audio
  libasound2-dev alsa-utils libwebrtc-audio-processing-dev libsoxr-dev libkissfft-dev
  libopus-dev opus-tools oggz-tools espeak-ng sox
  # images
  libstb-dev libwebp-dev libpng-dev libfreetype-dev libtiff-dev libopenexr-dev fonts-dejavu-core
  # screen capture and GPU
  libpipewire-0.3-dev libvulkan-dev mesa-vulkan-drivers vulkan-tools glslang-tools
  # independent peers and oracles used by the tests
  nodejs libsrtp2-dev tshark openssl gnutls-bin python3-aioice python3-aiortc python3-pylibsrtp python3-openssl
  python3-cryptography pngcheck python3-fonttools
  socat
  python3-websockets python3-h5py python3-numpy hdf5-tools libhdf5-dev libmysofa-dev libmysofa1 python3-gi
  ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
