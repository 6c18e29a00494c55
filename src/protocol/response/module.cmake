vantrel_module(protocol_response DEPS common)
