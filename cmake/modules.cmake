# Headers nearly every translation unit parses (Boost.JSON alone costs
# seconds per file), compiled once for the sources and once for the tests.
set(VANTREL_PCH_HEADERS <algorithm> <cstdint> <expected> <functional> <map> <memory> <optional>
    <string> <string_view> <utility> <vector> <boost/json.hpp> <fmt/format.h>)
file(WRITE ${CMAKE_BINARY_DIR}/pch_stub.cpp "")
add_library(vantrel_pch_src OBJECT ${CMAKE_BINARY_DIR}/pch_stub.cpp)
target_include_directories(vantrel_pch_src PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vantrel_pch_src PUBLIC Boost::json Boost::url fmt::fmt Threads::Threads)
target_precompile_headers(vantrel_pch_src PRIVATE ${VANTREL_PCH_HEADERS})
add_library(vantrel_pch_test OBJECT ${CMAKE_BINARY_DIR}/pch_stub.cpp)
target_include_directories(vantrel_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(vantrel_pch_test PUBLIC Boost::json Boost::url fmt::fmt Threads::Threads GTest::gtest GTest::gmock)
# Test code is compiled without optimisation: it runs for seconds, while
# optimising gtest's macro expansions would double the build time. The code
# under test keeps its release flags.
target_compile_options(vantrel_pch_test PRIVATE -O0)
target_precompile_headers(vantrel_pch_test PRIVATE ${VANTREL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Helpers every test executable links: tests/support (the scripted loopback
# upstream, and the builders of the records that tests set up).
file(GLOB test_support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(vantrel_test_support STATIC ${test_support_sources})
target_include_directories(vantrel_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vantrel_test_support PUBLIC Boost::headers fmt::fmt Threads::Threads)
target_compile_options(vantrel_test_support PRIVATE -O0)

# vantrel_module(<name> [DEPS <module>...] [LIBS <target>...])
#
# Called from src/<path>/module.cmake. Builds vantrel_<name> from the .cpp
# files of that directory (not its subdirectories, which are modules of their
# own) and links the modules it depends on. Tests in tests/<path>/*.cpp become
# the executable test_<name>, registered with ctest.
function(vantrel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  if(sources)
    add_library(vantrel_${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(vantrel_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(vantrel_${name} ${scope} ${CMAKE_SOURCE_DIR}/src)
  if(sources)
    target_precompile_headers(vantrel_${name} REUSE_FROM vantrel_pch_src)
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(vantrel_${name} ${scope} vantrel_${dep})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(vantrel_${name} ${scope} ${ARG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VANTREL_MODULES ${name})

  set(test_dir ${CMAKE_SOURCE_DIR}/tests/${rel})
  file(GLOB tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
  if(tests)
    add_executable(test_${name} ${tests})
    target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(test_${name} PRIVATE vantrel_${name} vantrel_test_support GTest::gtest GTest::gmock
                                               GTest::gtest_main)
    target_compile_options(test_${name} PRIVATE -O0)
    target_precompile_headers(test_${name} REUSE_FROM vantrel_pch_test)
    gtest_discover_tests(test_${name} WORKING_DIRECTORY ${test_dir} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${name})
  endif()
endfunction()
