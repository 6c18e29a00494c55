vantrel_module(provider_import DEPS config platform common LIBS tomlplusplus::tomlplusplus)
