vantrel_module(custom_agents DEPS agent_adapters ownership config platform common)
