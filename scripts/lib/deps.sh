# Installs the packages the build and the tests need when they are missing
# and this runs as root with apt; otherwise it only says what is missing.

have_all() {
  local p
  for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1; done
}

# Another apt or dpkg run on the machine (an unattended upgrade, a second
# test run) holds its lock for a while: wait for it rather than fail.
apt_wait=(-o DPkg::Lock::Timeout=600)

apt_install() {
  if have_all "$@"; then return 0; fi
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
    echo "missing packages (install them as root): $*" >&2
    return 1
  fi
  if [ -z "${QUENLIT_APT_UPDATED:-}" ]; then
    apt-get "${apt_wait[@]}" update -q >/dev/null
    QUENLIT_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_wait[@]}" install -y -q --no-install-recommends "$@" >/dev/null
}

install_deps_linux() {
  apt_install cmake ninja-build g++ clang libgtest-dev python3 tmux libgcrypt20-dev zlib1g-dev minisign || return 1
  # The publish tests serve a published list through nginx too.
  with_services_held apt_install nginx-light
}

# The https build: OpenSSL to link, and the openssl command, which makes the
# test certificates.
install_deps_https() {
  apt_install libssl-dev openssl ca-certificates
}

# Runs a command while Debian's service scripts may start nothing: installing
# nginx would otherwise start the system's own server on every address.
with_services_held() {
  local policy=/usr/sbin/policy-rc.d placed=0 status=0
  if [ "$(id -u)" = 0 ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && placed=1
  fi
  "$@" || status=$?
  [ "$placed" = 1 ] && rm -f "$policy"
  return "$status"
}

# Static servers that the delta updates are checked against besides nginx
# (installed with the build tools), run as black boxes from configurations
# of the tests' own: Apache's program and modules without Debian's service,
# and Node with Debian's serve-static module (a Node from elsewhere that is
# already installed as nodejs is kept; the tests point it at the module).
install_deps_static_servers() {
  with_services_held apt_install lighttpd busybox apache2-bin nodejs node-serve-static
}

install_deps_bench() {
  install_deps_linux || return 1
  with_services_held apt_install nginx-light curl wget time gnuplot-nox libbenchmark-dev openssl
}

# The MinGW-w64 cross-compiler for 32-bit Windows and Wine to run its
# programs. On amd64, wine32 comes from the i386 architecture, whose package
# lists must be fetched once it has been added.
install_deps_windows() {
  # Wine's SChannel needs GnuTLS, which wine32 only recommends.
  local packages=(cmake ninja-build python3 tmux g++-mingw-w64-i686 wine wine32 libgcrypt-mingw-w64-dev
    libz-mingw-w64-dev minisign libgnutls30:i386)
  have_all "${packages[@]}" && return 0
  if [ "$(id -u)" = 0 ] && command -v dpkg >/dev/null && [ "$(dpkg --print-architecture)" = amd64 ] &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386 || return 1
    QUENLIT_APT_UPDATED=
  fi
  apt_install "${packages[@]}"
}

# The proxies the end-to-end cases go through; the tests start them on
# loopback with their own configuration, never Debian's services.
install_deps_proxies() {
  with_services_held apt_install tinyproxy squid
}
