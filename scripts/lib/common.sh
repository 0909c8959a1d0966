# Shared by the scripts: package installation and job counts.

# The Debian packages the build and the tests need.
KELP_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libffi-dev libssl-dev zlib1g-dev libfreeimage-dev libfreeimage3 libasound2
  liblmdb-dev libsqlite3-dev libdw-dev
  python3 tzdata locales
)

# Install whatever of KELP_PACKAGES is missing (the scripts run as root on a
# fresh machine; elsewhere sudo is used when available).
ensure_packages() {
  local missing=()
  local p
  for p in "${KELP_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs() { nproc 2>/dev/null || echo 2; }
# Tests spend much of their time waiting on child processes, syncs and
# bounded conditions: two per core keep the cores busy.
test_jobs() { echo $(( 2 * $(jobs) )); }

# ccache shares objects between clones and worktrees wherever they lie:
# paths below the source tree are hashed relative to it, and the build
# directory is not hashed.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
