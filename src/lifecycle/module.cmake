vantrel_module(lifecycle DEPS ownership platform common)
