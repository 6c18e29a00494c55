vantrel_module(cost DEPS route_input config common)
