vantrel_module(gemini_bridge DEPS common)
