# Sourced by the scripts: installs the Debian packages a step needs, when they are missing.
# Runs apt-get as root, or through sudo for another user.
korval_need() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  if [ -z "${KORVAL_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq
    export KORVAL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
}

# The toolchain every build needs.
korval_need_build_tools() {
  korval_need cmake g++ make libgtest-dev libbenchmark-dev binutils
}

# The number of parallel jobs of every build and test step: KORVAL_JOBS when set (a positive
# integer), else every core (nproc).
korval_jobs() {
  local jobs=${KORVAL_JOBS:-$(nproc)}
  case "$jobs" in
    '' | *[!0-9]* | 0*) echo "KORVAL_JOBS must be a positive integer, not '$jobs'" >&2; return 1 ;;
  esac
  echo "$jobs"
}

# Sets the job count of the presets and workflows (cmake --build --preset, ctest --preset,
# cmake --workflow), which read CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL when no
# -j is given, from korval_jobs.
korval_parallel() {
  local jobs
  jobs=$(korval_jobs) || return 1
  export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
}
