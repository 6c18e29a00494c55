vantrel_module(common LIBS Boost::json Boost::url OpenSSL::Crypto fmt::fmt Threads::Threads)
# The product's version comes from project() in CMakeLists.txt; only the file
# that holds it is rebuilt when it changes.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/version.cpp PROPERTIES
                            COMPILE_DEFINITIONS VANTREL_VERSION="${PROJECT_VERSION}")
