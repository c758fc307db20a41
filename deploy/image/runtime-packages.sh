#!/usr/bin/env bash
# Prints, one per line, the Debian packages that provide the shared libraries
# the given executables load. The image's build stage runs it on our binaries
# so that the runtime stage installs exactly those libraries and nothing else.
# Fails when a library is missing or belongs to no package: an image built
# from such a list would start with "error while loading shared libraries".
set -euo pipefail
(($#)) || { echo "usage: $0 EXECUTABLE..." >&2; exit 2; }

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
  if ! listing=$(ldd "$exe" 2>&1); then
    [[ $listing == *"not a dynamic executable"* ]] && return 0
    echo "$0: ldd $exe: $listing" >&2
    return 1
  fi
  awk '/not found/ { print "MISSING " $1; next }
       $2 == "=>" && $3 ~ /^\// { print $3 }' <<<"$listing"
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
