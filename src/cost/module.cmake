vantrel_module(cost DEPS config common)
