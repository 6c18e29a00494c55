vantrel_module(platform DEPS common)
