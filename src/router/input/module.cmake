vantrel_module(route_input DEPS common)
