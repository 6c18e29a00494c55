# Front-end checks run through ctest: type check, unit tests (Vitest) and the
# browser suite (Debian's chromium), from web/ with its installed node_modules.
find_program(VANTREL_NPM npm)
find_program(VANTREL_NODE node)
if(VANTREL_NPM AND VANTREL_NODE AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  set(web_dir ${CMAKE_SOURCE_DIR}/web)
  add_test(NAME web_typecheck COMMAND ${VANTREL_NPM} run --silent typecheck WORKING_DIRECTORY ${web_dir})
  add_test(NAME web_unit COMMAND ${VANTREL_NPM} exec --no -- vitest run --reporter=dot WORKING_DIRECTORY ${web_dir})
  add_test(NAME web_browser_preview COMMAND ${VANTREL_NODE} tests/browser/run.mjs --demo WORKING_DIRECTORY ${web_dir})
  set_tests_properties(web_browser_preview PROPERTIES
    ENVIRONMENT "UI_ARTIFACTS=${CMAKE_BINARY_DIR}/ui-artifacts" SKIP_RETURN_CODE 77 TIMEOUT 480)
  set_tests_properties(web_unit web_typecheck PROPERTIES TIMEOUT 240)
endif()
if(VANTREL_NODE AND TARGET vantrel AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  # The same suite against the real binary: `vantrel --serve-ui` in a temporary HOME.
  add_test(NAME web_browser_serve COMMAND ${VANTREL_NODE} tests/browser/run.mjs --serve $<TARGET_FILE:vantrel>
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  # Both suites run axe-core over every view and dialog: allow for it on a busy machine.
  set_tests_properties(web_browser_serve PROPERTIES
    ENVIRONMENT "UI_ARTIFACTS=${CMAKE_BINARY_DIR}/ui-artifacts" SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
if(VANTREL_NODE AND EXISTS ${CMAKE_SOURCE_DIR}/tests/window/CMakeLists.txt AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  # Updates end to end: a copy of the test build (which takes its update
  # server and key from the environment) against a loopback update server.
  add_test(NAME web_browser_updates COMMAND ${VANTREL_NODE} tests/browser/updates.mjs $<TARGET_FILE:vantrel_test_shell>
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(web_browser_updates PROPERTIES
    ENVIRONMENT "UI_ARTIFACTS=${CMAKE_BINARY_DIR}/ui-artifacts" SKIP_RETURN_CODE 77 TIMEOUT 240)
endif()
