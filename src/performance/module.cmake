vantrel_module(performance DEPS common config cost protocol resilience router traffic)
# The speed-test tests probe the scripted loopback server that the outbound
# client's tests use.
if(TARGET test_performance)
  target_sources(test_performance PRIVATE ${CMAKE_SOURCE_DIR}/tests/resilience/fake_upstream.cpp)
endif()
