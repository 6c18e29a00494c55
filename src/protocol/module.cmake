vantrel_module(protocol DEPS common)
