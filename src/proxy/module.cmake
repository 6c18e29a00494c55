vantrel_module(proxy DEPS traffic performance resilience router cost gemini_bridge protocol_stream protocol_response protocol_request protocol config platform common LIBS Threads::Threads)
