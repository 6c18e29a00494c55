vantrel_module(router DEPS cost route_input resilience config protocol common LIBS CURL::libcurl)
