vantrel_module(agent_adapters DEPS fastclaw_adapter ownership config platform common)
