vantrel_module(resilience DEPS common config LIBS CURL::libcurl Boost::url Threads::Threads)
