pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
vantrel_module(updater LIBS Boost::json Boost::url fmt::fmt CURL::libcurl PkgConfig::SODIUM Threads::Threads)
# Only a test build may point the updater at a loopback server over plain
# HTTP and take its endpoint and key from the environment; release builds
# leave this off and carry no code that reads them.
option(VANTREL_UPDATER_TEST_SEAMS "Updater: allow loopback HTTP and environment overrides (test builds only)" OFF)
if(VANTREL_UPDATER_TEST_SEAMS)
  target_compile_definitions(vantrel_updater PRIVATE VANTREL_UPDATER_TEST_SEAMS=1)
endif()
