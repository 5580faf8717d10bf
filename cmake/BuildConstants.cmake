# Endpoints, keys, the engine port and the application identifier are
# constants of the build. Two variants of one small translation unit are
# compiled: the product's values (linked into the shipped executable) and the
# loopback test values (linked into the unit tests and the e2e executable).
# Nothing at run time can change them. All are cache variables, so a tool or a
# test outside the build reads a build's values from its CMakeCache.txt.

set(KESTRUNE_PRODUCT_BUNDLE_SERVER "https://bundles.kestrune.app" CACHE STRING "bundle server base address (scheme and host)")
set(KESTRUNE_PRODUCT_BUNDLE_PUBLIC_KEY_HEX "7a5431f6e9074ea7b22e018f2f4132dc57a45ba836af98f4a4830cb90eb42d85" CACHE STRING "Ed25519 key verifying engine bundles (64 lowercase hex digits)")
set(KESTRUNE_PRODUCT_RELEASE_ENDPOINT "https://releases.kestrune.app/updater/latest.json" CACHE STRING "launcher release manifest address")
set(KESTRUNE_PRODUCT_RELEASE_PUBLIC_KEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREMzNjI3MkJERTVEN0E0MgpSV1JDZWwzZUt5YzIzTERNVlRkYnZBcGNuYlVxdnpBcW5tYUZ3dlp6aWNxS2I5N2NkOVpxUFV6dwo=" CACHE STRING "base64 public-key file verifying launcher updates")
set(KESTRUNE_PRODUCT_DOWNLOAD_PAGE "https://kestrune.app/download" CACHE STRING "download page address")
set(KESTRUNE_PRODUCT_ENGINE_PORT "47231" CACHE STRING "TCP port on 127.0.0.1 the engine listens on")
set(KESTRUNE_PRODUCT_APP_IDENTIFIER "com.orbelline.maelvarn" CACHE STRING
    "application identifier: names the per-user data and log directories and the single-instance socket")

# Test values: loopback servers started by the end-to-end tests, on fixed
# ports below Linux's range for automatic ports (32768 and up), so no socket
# bound to port 0 is ever handed one of them; an identifier of their own, so
# an e2e launcher never meets the user's single-instance socket, data or log.
# Private halves of the keys live in tests/keys/.
set(KESTRUNE_TEST_ENGINE_PORT "23231" CACHE STRING "engine port of the test build")
set(KESTRUNE_TEST_BUNDLE_SERVER "http://127.0.0.1:23240" CACHE STRING "bundle server of the test build")
file(READ "${CMAKE_SOURCE_DIR}/tests/keys/bundle_test.pub.hex" KESTRUNE_TEST_BUNDLE_PUBLIC_KEY_HEX)
string(STRIP "${KESTRUNE_TEST_BUNDLE_PUBLIC_KEY_HEX}" KESTRUNE_TEST_BUNDLE_PUBLIC_KEY_HEX)
set(KESTRUNE_TEST_RELEASE_ENDPOINT "http://127.0.0.1:23241/updater/latest.json" CACHE STRING
    "release endpoint of the test build")
set(KESTRUNE_TEST_RELEASE_PUBLIC_KEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjA1RDc2NzI1ODU3M0RCOApSV1M0UFZkWWNuWmQ4Q2E1NGJicVZQQnl6YkJMQUwydjdzWHhveXZVYTJ3MlVhOCs5VFFtZm9Qago=")
set(KESTRUNE_TEST_DOWNLOAD_PAGE "http://127.0.0.1:23241/download" CACHE STRING "download page of the test build")
set(KESTRUNE_TEST_APP_IDENTIFIER "com.orbelline.maelvarn.test" CACHE STRING "application identifier of the test build")

# The identifier a launcher's data directory had before; it is renamed to the
# current one. The test build's is its own, so it never takes the user's.
set(KESTRUNE_PRODUCT_EARLIER_APP_IDENTIFIER "com.pevensold.kestrune")
set(KESTRUNE_TEST_EARLIER_APP_IDENTIFIER "com.pevensold.kestrune.test")

function(kestrune_check_constants variant)
  if(NOT "${KESTRUNE_${variant}_BUNDLE_PUBLIC_KEY_HEX}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${variant} bundle public key must be lowercase hex")
  endif()
  string(LENGTH "${KESTRUNE_${variant}_BUNDLE_PUBLIC_KEY_HEX}" len)
  if(NOT len EQUAL 64)
    message(FATAL_ERROR "${variant} bundle public key must be 64 hex digits")
  endif()
  string(LENGTH "${KESTRUNE_${variant}_RELEASE_PUBLIC_KEY}" len)
  if(NOT len EQUAL 152)
    message(FATAL_ERROR "${variant} release public key must be 152 base64 characters")
  endif()
  if(NOT "${KESTRUNE_${variant}_RELEASE_ENDPOINT}" MATCHES "/updater/latest\\.json$")
    message(FATAL_ERROR "${variant} release endpoint must end in /updater/latest.json")
  endif()
  set(port "${KESTRUNE_${variant}_ENGINE_PORT}")
  if(NOT port MATCHES "^[1-9][0-9]*$" OR port GREATER 65535)
    message(FATAL_ERROR "${variant} engine port must be a number from 1 to 65535")
  endif()
  # It names directories and the socket: no path separators, quotes or
  # backslashes (it is also pasted into a C++ string).
  if(NOT "${KESTRUNE_${variant}_APP_IDENTIFIER}" MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "${variant} application identifier must be letters, digits, '.', '_' and '-'")
  endif()
endfunction()
kestrune_check_constants(PRODUCT)
kestrune_check_constants(TEST)

foreach(variant PRODUCT TEST)
  string(TOLOWER "${variant}" lower)
  set(BUNDLE_SERVER "${KESTRUNE_${variant}_BUNDLE_SERVER}")
  set(BUNDLE_PUBLIC_KEY_HEX "${KESTRUNE_${variant}_BUNDLE_PUBLIC_KEY_HEX}")
  set(RELEASE_ENDPOINT "${KESTRUNE_${variant}_RELEASE_ENDPOINT}")
  set(RELEASE_PUBLIC_KEY "${KESTRUNE_${variant}_RELEASE_PUBLIC_KEY}")
  set(DOWNLOAD_PAGE "${KESTRUNE_${variant}_DOWNLOAD_PAGE}")
  set(ENGINE_PORT "${KESTRUNE_${variant}_ENGINE_PORT}")
  set(APP_IDENTIFIER "${KESTRUNE_${variant}_APP_IDENTIFIER}")
  set(EARLIER_APP_IDENTIFIER "${KESTRUNE_${variant}_EARLIER_APP_IDENTIFIER}")
  configure_file("${CMAKE_SOURCE_DIR}/app/src/build_constants_values.h.in"
                 "${CMAKE_BINARY_DIR}/generated/${lower}/build_constants_values.h" @ONLY)
endforeach()
