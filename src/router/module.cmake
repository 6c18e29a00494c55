vantrel_module(router DEPS route_input config protocol common)
