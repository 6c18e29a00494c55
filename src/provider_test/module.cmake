vantrel_module(provider_test DEPS resilience protocol config common)
