vantrel_module(lib DEPS common config router)
