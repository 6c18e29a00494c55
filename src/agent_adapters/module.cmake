vantrel_module(agent_adapters DEPS ownership config common)
