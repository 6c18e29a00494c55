vantrel_module(performance DEPS common config cost protocol resilience router traffic)
