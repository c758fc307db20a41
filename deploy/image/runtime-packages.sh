#!/usr/bin/env bash
# Prints, one per line, the Debian packages that provide the shared libraries
# the given executables load. The image's build stage runs it on our binaries
# so that the runtime stage installs exactly those libraries and nothing else.
# Fails when a library is missing or belongs to no package: an image built
# from such a list would start with "error while loading shared libraries".
#   runtime-packages.sh [--arch ARCH] EXECUTABLE...
# --arch names the Debian architecture the executables are built for when
# it is not the build machine's (a cross build): the libraries are then
# those of that architecture's packages, installed beside the machine's own.
set -euo pipefail
usage() { echo "usage: $0 [--arch ARCH] EXECUTABLE..." >&2; exit 2; }
arch=$(dpkg --print-architecture)
multiarch=
if [[ ${1:-} == --arch ]]; then
  (($# >= 2)) || usage
  if [[ $2 != "$arch" ]]; then
    arch=$2
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null) ||
      { echo "$0: $arch is no Debian architecture" >&2; exit 2; }
  fi
  shift 2
fi
(($#)) || usage
# readelf's name of the processor of the architectures the image is built
# for: an executable of another one would not start there (and ldd takes a
# foreign executable for a static one).
declare -A machine_of=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64)

# dpkg records each file under the path its package ships it at; on a
# merged-/usr system ldd may report the /lib alias of a /usr/lib file, or a
# symbolic link whose target is the packaged file.
candidates() {
  local lib=$1 real
  real=$(realpath "$lib")
  printf '%s\n' "$lib" "/usr$lib" "${lib#/usr}" "$real" "/usr$real" "${real#/usr}"
}

# The loaded libraries of one executable, one path a line; a library the
# loader cannot find is printed as "MISSING name". A static executable
# loads nothing.
libraries() {
  local exe=$1 listing
  [[ -f $exe && -x $exe ]] || { echo "$0: $exe is not an executable file" >&2; return 1; }
  local machine=${machine_of[$arch]:-}
  if [[ -n $machine ]] && ! readelf -h "$exe" 2>/dev/null | grep -qx " *Machine: *$machine"; then
    echo "$0: $exe is no executable for $arch" >&2
    return 1
  fi
  if [[ -n $multiarch ]]; then
    foreign_libraries "$exe"
    return
  fi
  if ! listing=$(ldd "$exe" 2>&1); then
    [[ $listing == *"not a dynamic executable"* ]] && return 0
    echo "$0: ldd $exe: $listing" >&2
    return 1
  fi
  awk '/not found/ { print "MISSING " $1; next }
       $2 == "=>" && $3 ~ /^\// { print $3 }' <<<"$listing"
}

# The same for an executable of another architecture, whose loader cannot
# run here: the names each object needs (its dynamic section, read with
# readelf, which reads any architecture) are looked up as that loader would
# on Debian, in LD_LIBRARY_PATH and then the architecture's directories, and
# so on for the libraries found.
foreign_libraries() {
  local -a queue=("$1") dirs
  local -A seen=()
  IFS=: read -r -a dirs <<<"${LD_LIBRARY_PATH:-}"
  dirs+=("/lib/$multiarch" "/usr/lib/$multiarch")
  local object name dir found
  while ((${#queue[@]})); do
    object=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r name; do
      [[ -z ${seen[$name]:-} ]] || continue
      seen[$name]=1
      found=
      for dir in "${dirs[@]}"; do
        [[ -n $dir && -f $dir/$name ]] && { found=$dir/$name; break; }
      done
      if [[ -n $found ]]; then
        echo "$found"
        queue+=("$found")
      else
        echo "MISSING $name"
      fi
    done < <(readelf -d "$object" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  done
}

listing=$(for exe in "$@"; do libraries "$exe" || echo FAILED; done | sort -u)
failed=0
[[ $listing != *FAILED* ]] || failed=1
# One dpkg query for every candidate path of every library: "package:arch: path" lines.
declare -A owner_of
while IFS= read -r line; do
  owner_of[${line#*: }]=${line%%[:,]*}
done < <(grep -v '^\(MISSING\|FAILED\)' <<<"$listing" | while read -r lib; do
           [[ -n $lib ]] && candidates "$lib"; done | sort -u |
         xargs -r dpkg-query -S 2>/dev/null || true)

packages=()
while read -r lib; do
  case $lib in
    ''|FAILED) ;;
    MISSING*) echo "$0: ${lib#MISSING } is not found by the loader" >&2; failed=1 ;;
    *)
      package=
      while read -r candidate; do
        package=${owner_of[$candidate]:-}
        [[ -z $package ]] || break
      done < <(candidates "$lib")
      if [[ -n $package ]]; then
        packages+=("$package")
      else
        echo "$0: no Debian package provides $lib" >&2
        failed=1
      fi
      ;;
  esac
done <<<"$listing"
((failed == 0)) || exit 1
((${#packages[@]} == 0)) || printf "%s\n" "${packages[@]}" | sort -u
