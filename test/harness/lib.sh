# Shell pieces the harness, the scripts and the benchmarks share. Source it
# (it sets no shell options and runs nothing):
#   source "$root/test/harness/lib.sh"
#
# loopback_exec [UNSHARE_OPTION...] -- COMMAND...
#   Replaces the shell with COMMAND in a new network namespace whose only
#   interface, loopback, is up (`unshare --net UNSHARE_OPTION...`), so that
#   nothing it starts reaches beyond this machine. Callers re-execute
#   themselves with it, with a variable that tells the new run it is inside.
#
# s3_curl_config ACCESS_KEY SECRET_KEY
#   Prints the curl configuration (for `curl -K FILE`) that signs every
#   request for an S3 store: Signature V4 for region us-east-1, the payload
#   unsigned. The keys go in a file or a pipe instead of curl's command line,
#   where every user of the machine could read them.
#
# wait_until [--while PID] SECONDS COMMAND...
#   Runs COMMAND, its output discarded, every 0.1 s until it succeeds, for
#   SECONDS at most (fractions allowed). Returns 0 once it has succeeded, 1
#   when the time ran out, and with --while 2 as soon as process PID has
#   ended (a server that dies while it is awaited).
#
# processes_with_arg ARG
#   Prints the pids of the processes that have ARG as one whole argument of
#   their command line (a FUSE server, by its mount point), oldest first.
#
# ended PID
#   Succeeds when process PID no longer runs: gone, or a zombie that its
#   parent has not reaped yet (kill -0 still finds those).
#
# close_inherited_fds
#   Closes the shell's descriptors above 2 (but 255, from which bash reads
#   the script). A harness that starts daemons calls it first: a lock that
#   the run holds by a descriptor it passes down (flock, ceph-slot) would
#   otherwise stay held by the daemons after the run was killed, and the
#   next run would wait for it forever.
#
# record_owner FILE
#   Writes to FILE the run that starts a harness: the caller's parent (ctest
#   for a fixture, or a shell), by PID and start time, so that a later start
#   can tell daemons whose run was killed from daemons still in use.
#
# owner_alive FILE
#   Succeeds when the process FILE names still runs: the same PID with the
#   same start time (a PID alone may since belong to another process).

loopback_exec() {
  local options=()
  while [[ $# -gt 0 && $1 != -- ]]; do
    options+=("$1")
    shift
  done
  [[ ${1:-} == -- && $# -ge 2 ]] || { echo "loopback_exec: no command after --" >&2; return 2; }
  shift
  exec unshare --net "${options[@]}" -- bash -c 'ip link set lo up && exec "$@"' loopback_exec "$@"
}

s3_curl_config() {
  # Inside a quoted value of curl's configuration, \ and " need a \.
  local user="$1:$2"
  user=${user//\\/\\\\}
  user=${user//\"/\\\"}
  printf 'aws-sigv4 = "aws:amz:us-east-1:s3"\n'
  printf 'header = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\n'
  printf 'user = "%s"\n' "$user"
}

wait_until() {
  local pid=
  if [[ ${1:-} == --while ]]; then
    pid=$2
    shift 2
  fi
  local end
  # In microseconds: bash counts in whole numbers only.
  end=$(($(now_us) + $(awk -v s="$1" 'BEGIN { printf "%d", s * 1000000 }')))
  shift
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [[ -z $pid ]] || ! ended "$pid" || return 2
    (($(now_us) < end)) || return 1
    sleep 0.1
  done
}

ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The state follows the command name, which ends at the last ")".
  stat=${stat##*) }
  [[ $stat == Z* ]]
}

now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

processes_with_arg() {
  local proc
  for proc in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -qxF -- "$1" &&
      echo "$(awk '{print $22}' "$proc/stat" 2>/dev/null) ${proc#/proc/}"
  done | sort -n | awk '{print $2}'
}

# Clock ticks since boot at which process $1 started, the 22nd field of its
# stat (the fields after the command name, which ends at the last ")").
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086 # split into fields on purpose
  set -- $stat
  echo "${20}"
}

record_owner() {
  echo "$PPID $(start_time "$PPID")" >"$1"
}

owner_alive() {
  local pid started
  read -r pid started 2>/dev/null <"$1" || return 1
  [[ -n $started ]] && ! ended "$pid" && [[ $(start_time "$pid") == "$started" ]]
}

close_inherited_fds() {
  local fd
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    ((fd <= 2 || fd == 255)) || eval "exec $fd>&-"
  done
}
