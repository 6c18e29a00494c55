vantrel_module(traffic DEPS route_input cost protocol config common)
