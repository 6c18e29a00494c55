vantrel_module(ownership DEPS platform common LIBS yaml-cpp tomlplusplus::tomlplusplus)
