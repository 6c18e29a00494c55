pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
vantrel_module(lib DEPS agents custom_agents agent_catalog provider_import provider_test proxy debug_curl performance router
               resilience traffic lifecycle ownership platform protocol config common
               LIBS PkgConfig::BROTLIDEC)

# The application context's build settings. A development build's
# identifier ends in ".dev": it uses port 9526 and vantrel-dev.db.
set(VANTREL_APP_IDENTIFIER "app.vantrel.desktop" CACHE STRING "Application identifier (reverse-domain)")
option(VANTREL_DEVELOPMENT_BUILD "Development build: the identifier gets the suffix .dev" OFF)
set(VANTREL_UPDATER_ENDPOINT "https://updates.vantrel.app/latest.json" CACHE STRING "Update manifest URL")
# Base64 of the minisign public-key file that verifies updates; its secret
# half is kept by whoever signs releases and never enters the source tree.
set(VANTREL_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEYzRDNBMzM2MTg3RTJCNzQKUldSMEszNFlOcVBUODR3azdaeE5zVC9LVHpvOVBxRkJHUVZkTnpKVjNjRkZFUXFyRmNEdWxkVmQK"
    CACHE STRING "Updater public key")
set(VANTREL_IDENTIFIER ${VANTREL_APP_IDENTIFIER})
if(VANTREL_DEVELOPMENT_BUILD)
  string(APPEND VANTREL_IDENTIFIER ".dev")
endif()
set(vantrel_generated ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/context_build.hpp.in ${vantrel_generated}/lib/context_build.hpp @ONLY)
target_include_directories(vantrel_lib PUBLIC ${vantrel_generated})

# The front end, compressed into the binary: web/dist when it has been
# built, else the placeholder page.
add_executable(vantrel_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_link_libraries(vantrel_embed_assets PRIVATE PkgConfig::BROTLIENC)

# vantrel_embed_assets_table(<target> <header> <namespace> <function> <placeholder> <root> <files>...)
# <header> declares <namespace>::<function>().
function(vantrel_embed_assets_table target header namespace function placeholder root)
  set(output ${vantrel_generated}/assets/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND vantrel_embed_assets ${output} ${header} ${namespace} ${function} ${placeholder} ${root} ${ARGN}
    DEPENDS vantrel_embed_assets ${ARGN}
    COMMENT "Embedding ${root}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

file(GLOB_RECURSE vantrel_dist_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/dist/*)
if(vantrel_dist_files)
  vantrel_embed_assets_table(vantrel_lib lib/assets.hpp vantrel::lib embedded_assets 0 ${CMAKE_SOURCE_DIR}/web/dist
                             ${vantrel_dist_files})
else()
  file(GLOB_RECURSE vantrel_placeholder_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/placeholder/*)
  vantrel_embed_assets_table(vantrel_lib lib/assets.hpp vantrel::lib embedded_assets 1 ${CMAKE_CURRENT_LIST_DIR}/placeholder
                             ${vantrel_placeholder_files})
endif()

# The tests read back a sample folder through a table of their own.
if(TARGET test_lib)
  file(GLOB_RECURSE vantrel_sample_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/lib/sample_dist/*)
  vantrel_embed_assets_table(test_lib lib/sample_assets.hpp vantrel::lib::testing sample_assets 0
                             ${CMAKE_SOURCE_DIR}/tests/lib/sample_dist
                             ${vantrel_sample_files})
endif()
