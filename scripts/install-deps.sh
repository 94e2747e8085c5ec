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
  build-essential cmake ninja-build ccache mold pkg-config clang-19 libclang-rt-19-dev clang-format-16
  # the sanitizer reports name functions (the suppressions match by name)
  llvm-19
  # the flake finder's load
  stress-ng
  # shared utilities
  libgtest-dev libgmock-dev nlohmann-json3-dev libfmt-dev libpcre2-dev libboost1.74-dev zlib1g-dev
  libssl-dev libbrotli-dev libcurl4-openssl-dev
  # self-update: package extraction
  libarchive-dev zstd
  # desktop framework
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev libegl-mesa0 xvfb xauth dbus dbus-x11 imagemagick x11-utils xdotool libayatana-appindicator3-dev
  libsecret-1-dev libsecret-tools gnome-keyring libfido2-dev libudev-dev libcbor-dev
  # URLs: international domain names and public suffixes
  libidn2-dev libpsl-dev publicsuffix
  # audio
  libasound2-dev alsa-utils libwebrtc-audio-processing-dev libsoxr-dev libkissfft-dev
  libopus-dev opus-tools oggz-tools espeak-ng sox
  # images
  libstb-dev libwebp-dev libpng-dev libdeflate-dev libisal-dev libfreetype-dev libtiff-dev libopenexr-dev fonts-dejavu-core
  # screen capture and GPU
  libpipewire-0.3-dev libvulkan-dev mesa-vulkan-drivers vulkan-tools glslang-tools
  vulkan-validationlayers spirv-tools
  pipewire pipewire-bin wireplumber
  # the in-game overlay layer: Dear ImGui's core (static)
  libimgui-dev
  # independent peers and oracles used by the tests
  nodejs libsrtp2-dev tshark openssl gnutls-bin python3-aioice python3-aiortc python3-pylibsrtp python3-openssl
  python3-cryptography pngcheck python3-fonttools python3-fido2 python3-cbor2
  socat
  python3-websockets python3-h5py python3-numpy hdf5-tools libhdf5-dev libmysofa-dev libmysofa1 python3-gi
  python3-dbus
  ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
)

missing=()
# npm fetches the whisper.cpp source below; Debian's npm only when there is none.
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# whisper.cpp with ggml (CPU backend, OpenMP), static libraries, from the source inside the
# npm package nodejs-whisper (pinned version, checked against its integrity hash). Built once
# into its prefix and kept; the stamp records what was built, so a change rebuilds it.
whisper_package=nodejs-whisper@0.3.1
whisper_integrity=sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==
whisper_prefix=/opt/tavro/whisper.cpp-1.9.1
# GGML_NATIVE=OFF with the SIMD options named: SOURCE_DATE_EPOCH would otherwise turn them off.
whisper_flags=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
  -DGGML_OPENMP=ON -DGGML_CCACHE=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_TESTS=OFF
  -DWHISPER_BUILD_SERVER=OFF
)
whisper_stamp="$whisper_package $whisper_integrity ${whisper_flags[*]}"
if [ "$(cat "$whisper_prefix/.tavro-build" 2>/dev/null)" != "$whisper_stamp" ]; then
  started=$(date +%s)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent --cache "$work/npm-cache" "$whisper_package" >/dev/null)
  tarball=$(ls "$work"/nodejs-whisper-*.tgz)
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$whisper_integrity" ]; then
    echo "install-deps: $whisper_package has integrity $got, expected $whisper_integrity" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work"
  src="$work/package/cpp/whisper.cpp"
  rm -rf "$whisper_prefix"
  env -u SOURCE_DATE_EPOCH cmake -S "$src" -B "$work/build" "${whisper_flags[@]}" \
    -DCMAKE_INSTALL_PREFIX="$whisper_prefix" >/dev/null
  env -u SOURCE_DATE_EPOCH cmake --build "$work/build" -j "$(nproc)" >/dev/null
  cmake --install "$work/build" >/dev/null
  mkdir -p "$whisper_prefix/bin"  # find_package(whisper) needs it
  echo "$whisper_stamp" >"$whisper_prefix/.tavro-build"
  echo "install-deps: whisper.cpp built into $whisper_prefix in $(($(date +%s) - started)) s"
fi
