#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine.
#   scripts/install-deps.sh build   compilers, CMake, GoogleTest, Google Benchmark,
#                                   OpenSSL (the proxy's TLS)
#   scripts/install-deps.sh cross   build plus the 32-bit Linux and 32-bit Windows
#                                   cross toolchains and Wine (i386 architecture)
#   scripts/install-deps.sh test    all of the above plus the real peers the tests run,
#                                   clang with its libFuzzer runtime (fuzz preset),
#                                   strace (the benchmarks' thread count), and what the
#                                   packaging test uses (dpkg-dev for the package's
#                                   dependencies, systemd for systemd-analyze, man-db
#                                   for man -l, lintian), clang-format and clang-tidy
#                                   (scripts/lint.sh)
set -euo pipefail
what=${1:-test}

build_pkgs=(build-essential cmake g++ libgtest-dev libgmock-dev googletest libbenchmark-dev
            python3 ca-certificates libssl-dev openssl)
test_pkgs=(dovecot-core dovecot-pop3d curl fetchmail clamav clamav-daemon clamdscan
           spamassassin spamd spamc procps iproute2 nftables psmisc socat util-linux haproxy
           clang libclang-rt-14-dev strace dpkg-dev systemd man-db groff-base
           lintian prometheus rspamd
           c-icap libc-icap-mod-virus-scan)
lint_pkgs=(clang-format-14 clang-tidy-14)
cross_pkgs=(g++-multilib g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)

pkgs=("${build_pkgs[@]}")
if [ "$what" = test ] || [ "$what" = cross ]; then pkgs+=("${cross_pkgs[@]}"); fi
if [ "$what" = test ]; then pkgs+=("${test_pkgs[@]}" "${lint_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything needed is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# wine32 is an i386 package.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The packages start a system-wide dovecot, clamd (with freshclam, which
# would download signatures), spamd and haproxy; the tests run their own
# instances.
if [ "$what" = test ] && command -v systemctl >/dev/null 2>&1; then
  for unit in dovecot clamav-daemon clamav-freshclam spamd haproxy; do
    $SUDO systemctl disable --now "$unit" >/dev/null 2>&1 || true
  done
fi
