# Every third-party library comes from a Debian package; a missing one stops
# the configure step and names the package to install.
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config")
endif()

# kestrune_pkg(<target> <debian-package> <pkg-config module>...)
# Defines PkgConfig::<target> or stops with the package's name.
function(kestrune_pkg target debian_package)
  pkg_check_modules(${target} QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  if(NOT ${target}_FOUND)
    message(FATAL_ERROR "missing ${ARGN}: install the Debian package ${debian_package}")
  endif()
endfunction()

kestrune_pkg(CURL libcurl4-openssl-dev libcurl)
kestrune_pkg(OPENSSL libssl-dev openssl)
kestrune_pkg(LIBZIP libzip-dev libzip)
kestrune_pkg(FMT libfmt-dev fmt)
kestrune_pkg(NLOHMANN_JSON nlohmann-json3-dev nlohmann_json)
kestrune_pkg(BROTLI libbrotli-dev libbrotlidec libbrotlienc)
kestrune_pkg(LIBARCHIVE libarchive-dev libarchive)

find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp)
if(NOT TL_EXPECTED_INCLUDE_DIR)
  message(FATAL_ERROR "missing tl/expected.hpp: install the Debian package libexpected-dev")
endif()

if(NOT KESTRUNE_UNIT_TESTS_ONLY)
  kestrune_pkg(GTK libgtk-3-dev gtk+-3.0)
  kestrune_pkg(WEBKIT libwebkit2gtk-4.1-dev webkit2gtk-4.1)
  kestrune_pkg(LIBNOTIFY libnotify-dev libnotify)
endif()

if(KESTRUNE_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND OR NOT TARGET GTest::gmock)
    message(FATAL_ERROR "missing GoogleTest/GoogleMock: install the Debian packages libgtest-dev libgmock-dev")
  endif()
  kestrune_pkg(HTTPLIB libcpp-httplib-dev cpp-httplib)
endif()
