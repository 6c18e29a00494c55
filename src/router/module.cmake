vantrel_module(router DEPS config protocol common)
