#!/usr/bin/env bash
# Builds the static libcurl that the self-contained quillfs links with, from
# Debian's own curl source package, once per curl version and architecture,
# and prints the directory it is installed in (include/ and lib/libcurl.a;
# the only line on standard output, build messages go to standard error).
#
# The library is for the machine that the C compiler $CC (default cc)
# builds for: the build machine, or another architecture with Debian's
# cross compiler (CC=aarch64-linux-gnu-gcc), whose OpenSSL, zlib and c-ares
# are then those of the :arm64 (...) development packages.
#
# Why: Debian 12's libcurl.a cannot be linked statically (its Kerberos,
# p11-kit, SASL and LDAP back-ends have no usable static archives). This
# libcurl speaks HTTP and HTTPS only, over OpenSSL and zlib, and resolves
# names with c-ares, so that a static quillfs never loads the host's NSS
# modules.
#
# The source is the version of the installed libcurl4-openssl-dev (of that
# architecture) when the
# configured Debian mirror still has it (else the newest of the release),
# fetched with `apt-get source` through a private sources list and state
# directory: the machine's own apt configuration stays untouched, and apt
# checks every file against the release's signed index. Debian's patches are
# applied as Debian's own build applies them to its OpenSSL flavour.
#
# The result is kept in $S3CSI_CACHE (default ~/.cache/kelvra-s3-csi), one
# directory per curl version, architecture and recipe, built under a lock:
# later builds, of any work tree, reuse it.
set -euo pipefail

cache=${S3CSI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvra-s3-csi}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
jobs=${JOBS:-$(nproc)}
cc=${CC:-cc}

# Everything of curl's but HTTP(S) over OpenSSL, zlib and c-ares is left out;
# no CA path is compiled in (quillfs finds the host's roots at run time).
configure_flags=(
  --disable-shared --enable-static --with-pic --disable-dependency-tracking
  --with-openssl --with-zlib --enable-ares
  --without-brotli --without-zstd --without-nghttp2 --without-libidn2 --without-libpsl
  --without-librtmp --without-libssh2 --without-libssh --without-gssapi --without-libgsasl
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp
  --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
  --disable-ftp --disable-file --disable-manual --disable-ntlm-wb --disable-alt-svc
  --disable-netrc --disable-cookies
  --without-ca-bundle --without-ca-path --without-ca-fallback
)
# Debian's flavour patches, which the OpenSSL build leaves out.
other_flavours=(90_gnutls.patch 99_nss.patch)

log() { echo "static-curl: $*" >&2; }

# The GNU type the compiler builds for (aarch64-linux-gnu) and its Debian
# architecture (arm64).
target_type() { "$cc" -dumpmachine; }
target_arch() { dpkg-architecture -t "$(target_type)" -qDEB_HOST_ARCH 2>/dev/null; }

wanted_version() {
  dpkg-query -W -f='${source:Version}' "libcurl4-openssl-dev:$(target_arch)" 2>/dev/null || true
}

recipe_hash() {
  { printf '%s\n' "${configure_flags[@]}" "${other_flavours[@]}"; "$cc" -dumpfullversion; } |
    sha256sum | cut -c1-12
}

# The deb-src lines of the configured Debian mirrors: every repository and
# suite from which the machine takes Debian's binary packages. apt knows
# them once it has read their indexes (a machine whose lists were cleaned
# reads them first).
source_lines() {
  local targets
  targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' 2>/dev/null | sort -u)
  if [[ -z $targets ]]; then
    apt-get update -qq >&2
    targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' | sort -u)
  fi
  while read -r uri suite; do
    [[ $uri == */debian/ || $uri == */debian-security/ ]] || continue
    echo "deb-src [signed-by=$keyring] $uri $suite main"
  done <<<"$targets"
}

# apt-get with a private sources list, lists and cache under $1.
private_apt() {
  local dir=$1; shift
  apt-get -q \
    -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
    -o APT::Sandbox::User=root "$@"
}

# Downloads (verified) and unpacks curl's source package into $1/src.
fetch_source() {
  local dir=$1 version=$2
  mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
  source_lines >"$dir/sources.list"
  [[ -s $dir/sources.list ]] || { log "no Debian mirror is configured for apt"; return 1; }
  private_apt "$dir" update >/dev/null
  (cd "$dir" && { [[ -n $version ]] && private_apt "$dir" source --download-only "curl=$version" >/dev/null ||
                  private_apt "$dir" source --download-only curl >/dev/null; })
  local dsc
  dsc=$(ls "$dir"/curl_*.dsc)
  # apt has checked every file against the release's signed index;
  # dpkg-source also checks the checksums, and warns that it cannot check
  # the uploader's own signature (that needs the debian-keyring package).
  dpkg-source --skip-patches -x "$dsc" "$dir/src" >/dev/null
  local patch
  while read -r patch; do
    patch=${patch%%#*}
    patch=${patch%% *}
    [[ -n $patch ]] || continue
    [[ " ${other_flavours[*]} " == *" $patch "* ]] && continue
    patch -d "$dir/src" -p1 -s --no-backup-if-mismatch <"$dir/src/debian/patches/$patch"
  done <"$dir/src/debian/patches/series"
}

# Configures and builds the library in $1/src and installs it into $2.
build_library() {
  local src=$1/src prefix=$2
  # As Debian's build: regenerate the build system, keeping the patched ltmain.sh.
  cp "$src/ltmain.sh" "$1/ltmain.sh"
  (cd "$src" && autoreconf -fi >/dev/null && cp "$1/ltmain.sh" ltmain.sh)
  local build host
  build=$(dpkg-architecture -qDEB_BUILD_GNU_TYPE 2>/dev/null)
  host=$(target_type)
  # For another architecture, pkg-config describes that architecture's
  # OpenSSL, zlib and c-ares.
  local pkg_config=pkg-config
  [[ $host == "$build" ]] || pkg_config=$host-pkg-config
  (cd "$src" && CC="$cc" PKG_CONFIG="$pkg_config" CFLAGS="-O2 -g -ffunction-sections -fdata-sections" \
     ./configure -q --build="$build" --host="$host" --prefix="$prefix" "${configure_flags[@]}" >/dev/null)
  make -C "$src/lib" -s -j "$jobs" >/dev/null
  make -C "$src/lib" -s install >/dev/null
  make -C "$src/include" -s install >/dev/null
  grep -q '^#define USE_ARES 1' "$src/lib/curl_config.h" || { log "c-ares was not configured"; return 1; }
}

work=
main() {
  local version arch key prefix
  arch=$(target_arch)
  [[ -n $arch ]] || { log "$cc builds for $(target_type), which is no Debian architecture"; return 1; }
  version=$(wanted_version)
  key="curl-${version:-newest}-$arch-$(recipe_hash)"
  prefix=$cache/$key
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9
  if [[ ! -f $prefix/.done ]]; then
    log "building libcurl ${version:-(newest)} for $arch from Debian's source package into $prefix"
    work=$(mktemp -d "$cache/.work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    rm -rf "$prefix"
    fetch_source "$work" "$version"
    build_library "$work" "$prefix"
    cp "$work"/curl_*.dsc "$prefix/"
    touch "$prefix/.done"
  fi
  echo "$prefix"
}

main "$@"
