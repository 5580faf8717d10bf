# Embedded assets: the launcher page and its image (the frontend directory
# "../launcher") are compressed with Brotli into a generated source of the
# context module (app/CMakeLists.txt lists it), together with the decoded pixels of the window icon.
kestrune_pkg(PNG libpng-dev libpng)

add_executable(kestrune_embed_assets ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(kestrune_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::PNG kestrune_warnings)

set(KESTRUNE_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/../launcher)
set(KESTRUNE_WINDOW_ICON ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png)
set(KESTRUNE_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)

# Request paths in ascending order: the asset map keeps that order.
add_custom_command(
  OUTPUT ${KESTRUNE_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND kestrune_embed_assets ${KESTRUNE_EMBEDDED_SOURCE} ${KESTRUNE_WINDOW_ICON}
          /icon.png ${KESTRUNE_FRONTEND_DIR}/icon.png
          /index.html ${KESTRUNE_FRONTEND_DIR}/index.html
  DEPENDS kestrune_embed_assets ${KESTRUNE_WINDOW_ICON}
          ${KESTRUNE_FRONTEND_DIR}/icon.png ${KESTRUNE_FRONTEND_DIR}/index.html
  COMMENT "Embedding the launcher page"
  VERBATIM)
