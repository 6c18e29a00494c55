vantrel_module(protocol_request DEPS protocol common)
