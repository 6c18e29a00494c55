vantrel_module(agents DEPS agent_adapters ownership config platform common LIBS tomlplusplus::tomlplusplus)
