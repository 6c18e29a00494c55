vantrel_module(router DEPS cost route_input config protocol common)
