vantrel_module(agent_catalog DEPS router config common)
