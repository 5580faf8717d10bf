# The install directory of the launcher, as it is shipped:
#
#   package/Kestrune/Kestrune                            the executable
#   package/Kestrune/version                             its version, for scripts/publish.sh
#   package/Kestrune/node                                the Node.js runtime ("binaries/node")
#   package/Kestrune/resources/seed-bundle/version       the seed bundle's version
#   package/Kestrune/resources/seed-bundle/bundle.zip    engine/ with server.js at the top
#
# The packaged executable is stripped: the package is what a self-update
# downloads. Its debug information stays in the build tree, in
# package/Kestrune.debug (beside the package, not in it), which the packaged executable names through a debug
# link: a debugger finds it when it is copied beside the executable, or takes
# it with gdb's `symbol-file`.
#
# The runtime is the machine's own Node.js; it is also staged at app/binaries/node
# in the build tree, where the application's configuration lists it. The unit-test
# builds have no executable but still make the runtime and the seed bundle, which
# the engine test starts.

find_program(KESTRUNE_NODE node)
if(NOT KESTRUNE_NODE)
  message(FATAL_ERROR "missing node: install the Debian package nodejs")
endif()

set(KESTRUNE_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package/Kestrune)
set(seed_dir ${KESTRUNE_PACKAGE_DIR}/resources/seed-bundle)
set(staged_node ${CMAKE_BINARY_DIR}/app/binaries/node)

# Follow a symbolic link so the package holds the runtime itself.
get_filename_component(node_real ${KESTRUNE_NODE} REALPATH)

add_custom_command(
  OUTPUT ${staged_node}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/app/binaries
  COMMAND ${CMAKE_COMMAND} -E copy ${node_real} ${staged_node}
  DEPENDS ${node_real}
  COMMENT "Staging the Node.js runtime")

add_custom_command(
  OUTPUT ${KESTRUNE_PACKAGE_DIR}/node
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUNE_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${staged_node} ${KESTRUNE_PACKAGE_DIR}/node
  DEPENDS ${staged_node})

# The engine's files (all of engine/ but its version file) go into the
# archive, at the top level. A fixed time stamp keeps the archive the same
# from build to build.
set(engine_files server.js)
list(TRANSFORM engine_files PREPEND ${CMAKE_SOURCE_DIR}/engine/ OUTPUT_VARIABLE engine_paths)

add_custom_command(
  OUTPUT ${seed_dir}/bundle.zip ${seed_dir}/version
  COMMAND ${CMAKE_COMMAND} -E make_directory ${seed_dir}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${seed_dir}/bundle.zip
  COMMAND ${CMAKE_COMMAND} -E tar cf ${seed_dir}/bundle.zip --format=zip "--mtime=2026-01-01 00:00:00 UTC"
          ${engine_files}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/engine/version ${seed_dir}/version
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/engine
  DEPENDS ${engine_paths} ${CMAKE_SOURCE_DIR}/engine/version
  COMMENT "Packing the seed bundle from engine/")

# The runtime and the seed bundle on their own, for the engine test, so that
# it does not wait for (or break with) the executable.
add_custom_target(kestrune_package_engine DEPENDS ${KESTRUNE_PACKAGE_DIR}/node ${seed_dir}/bundle.zip ${seed_dir}/version)
add_custom_target(kestrune_package ALL)
add_dependencies(kestrune_package kestrune_package_engine)

if(TARGET Kestrune)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "missing objcopy: install the Debian package binutils")
  endif()
  set(debug_file ${CMAKE_BINARY_DIR}/package/Kestrune.debug)
  # The debug link is made from inside the debug file's directory: objcopy
  # records the name it was given, and the name alone is what a debugger looks up.
  add_custom_command(
    OUTPUT ${KESTRUNE_PACKAGE_DIR}/Kestrune
    BYPRODUCTS ${debug_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUNE_PACKAGE_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:Kestrune> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=Kestrune.debug $<TARGET_FILE:Kestrune>
            ${KESTRUNE_PACKAGE_DIR}/Kestrune
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/package
    DEPENDS Kestrune $<TARGET_FILE:Kestrune>
    COMMENT "Packing the stripped executable; its debug information stays in the build tree")
  # The version the executable was built as, where the publishing script
  # reads it without running the executable: a release announced as another
  # version would be installed again at every start.
  file(CONFIGURE OUTPUT ${KESTRUNE_PACKAGE_DIR}/version CONTENT "${PROJECT_VERSION}\n")
  add_custom_target(kestrune_package_executable DEPENDS ${KESTRUNE_PACKAGE_DIR}/Kestrune)
  add_dependencies(kestrune_package kestrune_package_executable)
endif()

# The engine test starts the packaged seed bundle with the packaged runtime;
# the boot and crash-safety tests install that seed bundle.
foreach(test engine_test startup_test crash_safety_test)
  if(TARGET ${test})
    add_dependencies(${test} kestrune_package_engine)
    target_compile_definitions(${test} PRIVATE KESTRUNE_PACKAGE_DIR="${KESTRUNE_PACKAGE_DIR}")
  endif()
endforeach()
