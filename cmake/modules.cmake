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
    target_link_libraries(test_${name} PRIVATE vantrel_${name} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(test_${name} WORKING_DIRECTORY ${test_dir} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${name})
  endif()
endfunction()
