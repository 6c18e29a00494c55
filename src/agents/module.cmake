vantrel_module(agents DEPS custom_agents agent_catalog agent_adapters fastclaw_adapter ownership config platform
               common LIBS tomlplusplus::tomlplusplus)
