# Toolchain of the arm64 (aarch64) build on an x86-64 Debian 12 machine:
# Debian's cross compiler (g++-aarch64-linux-gnu) and the :arm64 development
# packages installed beside the machine's own (multiarch: libraries in
# /usr/lib/aarch64-linux-gnu, headers shared in /usr/include).
# scripts/install-deps.sh installs them for ARCH=arm64, and
# scripts/build.sh uses this file for ARCH=arm64.
#
# Programs found while configuring (protoc, grpc_cpp_plugin) are the build
# machine's; generators of our own are built for it (add_build_tool). The
# result runs on arm64 only (or under qemu-aarch64-static, started
# explicitly: the machine's binfmt registrations are left alone).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkgconf's cross personality: the .pc files of the :arm64 packages only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config of the target")
# The cross compiler's own C library (libc6-dev-arm64-cross) is the copy
# frozen at the release; link with that of libc6-dev:arm64, which gets the
# release's updates. It matters most for the static quillfs, which carries
# the C library inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/aarch64-linux-gnu/ -L/usr/lib/aarch64-linux-gnu")
