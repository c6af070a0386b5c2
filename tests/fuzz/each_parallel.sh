# Sourced by the fuzz scripts: each_parallel JOBS FUNCTION NAME... calls FUNCTION NAME for every NAME
# in the background, at most JOBS at once, and returns 1 when any call failed.
each_parallel () {
  local jobs=$1 fn=$2 running=0 status=0 name
  shift 2
  for name in "$@"; do
    "$fn" "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || status=1
      running=$((running - 1))
    fi
  done
  while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
  done
  return $status
}
