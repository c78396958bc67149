# Installs the packages the build and the tests need when they are missing
# and this runs as root with apt; otherwise it only says what is missing.

have_all() {
  local p
  for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1; done
}

apt_install() {
  if have_all "$@"; then return 0; fi
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing packages (install them as root): $*" >&2
    return 1
  fi
  if [ -z "${QUENLIT_APT_UPDATED:-}" ]; then
    apt-get update -q >/dev/null
    QUENLIT_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" >/dev/null
}

install_deps_linux() {
  apt_install cmake ninja-build g++ clang libgtest-dev python3 tmux
}
