# The dependencies of the Windows cross build, as the same target names the Linux build gets from
# find_package and pkg-config:
# - the header-only libraries (Boost, nlohmann-json, CLI11, spdlog, fmt) come from Debian's own
#   /usr/include through a private directory of links, never /usr/include itself, whose glibc
#   headers must not mix with MinGW's;
# - the compiled ones from the prefix scripts/build-windows-deps.sh cross-builds, linked statically
#   (their static flags: a plain link leaves nettle's and gmp's symbols undefined).
if(NOT DEFINED ENV{KARVO_WINDOWS_PREFIX})
  message(FATAL_ERROR "set KARVO_WINDOWS_PREFIX to what scripts/build-windows-deps.sh prints")
endif()
set(KARVO_WINDOWS_PREFIX $ENV{KARVO_WINDOWS_PREFIX})

set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(name boost nlohmann CLI spdlog fmt gtest gmock)
  if(NOT EXISTS ${host_headers}/${name})
    file(CREATE_LINK /usr/include/${name} ${host_headers}/${name} SYMBOLIC)
  endif()
endforeach()

function(karvo_header_only target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${host_headers})
  target_compile_definitions(${target} INTERFACE ${ARGN})
endfunction()
karvo_header_only(Boost::headers)
karvo_header_only(nlohmann_json::nlohmann_json)
karvo_header_only(CLI11::CLI11)
karvo_header_only(spdlog::spdlog SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)

find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} ${KARVO_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
function(karvo_static_pkg name)
  pkg_check_modules(${name} REQUIRED ${ARGN})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(PkgConfig::${name} SYSTEM INTERFACE ${${name}_STATIC_INCLUDE_DIRS})
  target_compile_options(PkgConfig::${name} INTERFACE ${${name}_STATIC_CFLAGS_OTHER})
  target_link_libraries(PkgConfig::${name} INTERFACE ${${name}_STATIC_LDFLAGS})
endfunction()
karvo_static_pkg(SODIUM libsodium)
karvo_static_pkg(NGTCP2 libngtcp2>=0.12 libngtcp2_crypto_gnutls>=0.12)
karvo_static_pkg(GNUTLS gnutls>=3.7)
karvo_static_pkg(CURL libcurl>=7.85)

# One .exe with no MinGW DLLs beside it: it runs in a clean Wine prefix or on any Windows 10.
add_link_options(-static -static-libgcc -static-libstdc++)
