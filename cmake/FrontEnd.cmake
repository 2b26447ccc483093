# The embedded front end. Builds ui/ with its own Vite (from ui/node_modules,
# installed by scripts/setup) into the build folder and packs the result into
# ${ZENTOR_ASSETS_SOURCE} with asset_pack. Without Node.js or the installed
# packages the build never reaches for the network: it embeds a placeholder
# page instead and says so.
set(ZENTOR_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
set(_ui ${CMAKE_SOURCE_DIR}/ui)
find_program(ZENTOR_NODE node)

if(EXISTS ${_ui}/package.json AND ZENTOR_NODE AND EXISTS ${_ui}/node_modules/vite/bin/vite.js)
  set(_dist ${CMAKE_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS ${_ui}/src/*)
  list(FILTER _ui_sources EXCLUDE REGEX "\\.test\\.(ts|tsx)$")
  list(FILTER _ui_sources EXCLUDE REGEX "/src/test/")
  list(APPEND _ui_sources ${_ui}/index.html ${_ui}/vite.config.ts ${_ui}/package.json ${_ui}/package-lock.json)
  add_custom_command(OUTPUT ${_dist}/index.html
    COMMAND ${ZENTOR_NODE} node_modules/vite/bin/vite.js build --outDir ${_dist} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${_ui}
    DEPENDS ${_ui_sources}
    COMMENT "Building the front end"
    VERBATIM)
  set(_pack_args ${_dist} ${ZENTOR_ASSETS_SOURCE})
  set(_pack_deps ${_dist}/index.html)
  set(ZENTOR_UI_BUILT ON CACHE INTERNAL "The embedded front end is the real one")
else()
  message(STATUS "Front end: Node.js or ui/node_modules missing, embedding a placeholder page")
  set(_placeholder ${CMAKE_SOURCE_DIR}/cmake/ui-placeholder)
  set(_pack_args ${_placeholder} ${ZENTOR_ASSETS_SOURCE} placeholder)
  set(_pack_deps ${_placeholder}/index.html)
  set(ZENTOR_UI_BUILT OFF CACHE INTERNAL "The embedded front end is the real one")
endif()

add_custom_command(OUTPUT ${ZENTOR_ASSETS_SOURCE}
  COMMAND asset_pack ${_pack_args}
  DEPENDS asset_pack ${_pack_deps}
  COMMENT "Packing the front end"
  VERBATIM)
