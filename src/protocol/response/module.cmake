vantrel_module(protocol_response DEPS protocol common)
