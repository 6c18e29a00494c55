vantrel_module(router DEPS cost route_input resilience config protocol common LIBS CURL::libcurl)
# The decision-service tests talk to the scripted loopback server that the
# outbound client's tests also use.
if(TARGET test_router)
  target_sources(test_router PRIVATE ${CMAKE_SOURCE_DIR}/tests/resilience/fake_upstream.cpp)
endif()
