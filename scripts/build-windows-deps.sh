#!/usr/bin/env bash
# Cross-builds karvo's Windows dependencies as static libraries for x86_64-w64-mingw32 from Debian 12's
# own source packages (gmp, nettle, gnutls28, ngtcp2, libsodium, curl) into a prefix outside the tree,
# and prints that prefix. The prefix is keyed by this script's content and the source versions, so a
# warm run only checks and prints; nothing is downloaded from anywhere but Debian's archive.
#
#   scripts/build-windows-deps.sh            # the prefix, built when missing
#   KARVO_WINDOWS_DEPS_CACHE=DIR ...         # where prefixes live (default ~/.cache/karvo/windows-deps)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
host=x86_64-w64-mingw32
jobs=$(nproc)

tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
       autoconf automake libtool autopoint gettext gperf bison pkgconf m4 dpkg-dev cmake make xz-utils)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

cache=${KARVO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/karvo/windows-deps}
mkdir -p "$cache"

# A private apt set-up that knows the source packages of the archive the machine already uses: the
# system's own sources, lists and caches stay untouched.
apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list.d/karvo-src.list"
fi
apt_private=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
             -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
             -o APT::Sandbox::User=root)
if [ ! -f "$apt_dir/updated" ] || [ -n "$(find "$apt_dir/updated" -mmin +1440 2>/dev/null)" ]; then
  apt-get "${apt_private[@]}" update >&2
  touch "$apt_dir/updated"
fi

sources=(gmp nettle gnutls28 ngtcp2 libsodium curl)
declare -A version
for s in "${sources[@]}"; do
  v=$(apt-cache "${apt_private[@]}" showsrc "$s" | awk '/^Version:/ {print $2}' | sort -V | tail -1)
  [ -n "$v" ] || { echo "no source package $s in the archive" >&2; exit 1; }
  version[$s]=$v
done

key=$( { cat "$0" "$root/cmake/mingw-w64.cmake"; for s in "${sources[@]}"; do echo "$s=${version[$s]}"; done; } |
       sha256sum | cut -c1-16)
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
log="$work/build.log"
echo "building the Windows dependencies into $prefix (log: $log)" >&2
for s in "${sources[@]}"; do echo "  $s ${version[$s]}" >&2; done

fetch() {  # unpacks source package $1 into $work/$1 and enters it
  (cd "$work" && apt-get "${apt_private[@]}" source --only-source "$1=${version[$1]}" >>"$log" 2>&1)
  local dir
  dir=$(find "$work" -maxdepth 1 -type d -name "$1-*" | head -1)
  mv "$dir" "$work/$1"
  cd "$work/$1"
}

export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
export PKG_CONFIG_PATH=""
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
auto=(--host=$host --prefix="$prefix" --enable-static --disable-shared)
step() { echo "  $(date +%T) $1" >&2; }

step gmp
fetch gmp
autoreconf -f -i >>"$log" 2>&1
./configure "${auto[@]}" >>"$log" 2>&1
make -j"$jobs" >>"$log" 2>&1 && make install >>"$log" 2>&1

step nettle
fetch nettle
./configure "${auto[@]}" --disable-documentation --disable-openssl >>"$log" 2>&1
make -j"$jobs" all-here >>"$log" 2>&1 || make -j"$jobs" >>"$log" 2>&1
make install-here >>"$log" 2>&1 || make install >>"$log" 2>&1

step gnutls28
fetch gnutls28
GTKDOCIZE="echo gtk-doc is not used" autoreconf -f -i >>"$log" 2>&1
./configure "${auto[@]}" --with-included-libtasn1 --with-included-unistring --without-p11-kit --without-idn \
  --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd --enable-threads=windows \
  --disable-doc --disable-manpages --disable-gtk-doc --disable-tests --disable-tools --disable-cxx --disable-guile \
  --disable-nls --disable-libdane --disable-openssl-compatibility >>"$log" 2>&1
make -j"$jobs" >>"$log" 2>&1 && make install >>"$log" 2>&1

cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF)
export KARVO_WINDOWS_PREFIX="$prefix"

step ngtcp2
fetch ngtcp2
cmake -S . -B build "${cmake_cross[@]}" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF \
  -DGNUTLS_INCLUDE_DIR="$prefix/include" -DGNUTLS_LIBRARY="$prefix/lib/libgnutls.a" >>"$log" 2>&1
cmake --build build -j"$jobs" >>"$log" 2>&1 && cmake --install build >>"$log" 2>&1
# The archives are installed as lib*_static.a while the .pc files say -lngtcp2, and nothing tells the
# headers that the library is static.
for l in ngtcp2 ngtcp2_crypto_gnutls; do
  [ -f "$prefix/lib/lib${l}_static.a" ] && cp "$prefix/lib/lib${l}_static.a" "$prefix/lib/lib$l.a"
done
sed -i 's/^Cflags:.*/& -DNGTCP2_STATICLIB/' "$prefix"/lib/pkgconfig/libngtcp2*.pc

step libsodium
fetch libsodium
autoreconf -f -i >>"$log" 2>&1
./configure "${auto[@]}" >>"$log" 2>&1
make -j"$jobs" >>"$log" 2>&1 && make install >>"$log" 2>&1

step curl
fetch curl
cmake -S . -B build "${cmake_cross[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_GNUTLS=OFF \
  -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON >>"$log" 2>&1
cmake --build build -j"$jobs" >>"$log" 2>&1 && cmake --install build >>"$log" 2>&1
sed -i 's/^Cflags:.*/& -DCURL_STATICLIB/' "$prefix/lib/pkgconfig/libcurl.pc"

{ for s in "${sources[@]}"; do echo "$s ${version[$s]}"; done; } >"$prefix/VERSIONS"
touch "$prefix/.complete"
rm -rf "$work"
step done
echo "$prefix"
