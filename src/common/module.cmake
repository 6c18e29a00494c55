vantrel_module(common LIBS Boost::json Boost::url OpenSSL::Crypto fmt::fmt Threads::Threads)
# The product's version comes from project() in CMakeLists.txt; only the file
# that holds it is rebuilt when it changes.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/version.cpp PROPERTIES
                            COMPILE_DEFINITIONS VANTREL_VERSION="${PROJECT_VERSION}")
# The JSON reader's tests read the agents' request bodies the benchmarks send.
if(TARGET test_common)
  target_sources(test_common PRIVATE ${CMAKE_SOURCE_DIR}/bench/agent_bodies.cpp)
  target_include_directories(test_common PRIVATE ${CMAKE_SOURCE_DIR}/bench)
endif()
