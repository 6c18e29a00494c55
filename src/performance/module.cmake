vantrel_module(performance DEPS common config cost router)
