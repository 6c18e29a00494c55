vantrel_module(debug_curl DEPS proxy protocol_stream protocol traffic resilience config common LIBS Threads::Threads)
