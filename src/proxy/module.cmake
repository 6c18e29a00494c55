vantrel_module(proxy DEPS traffic performance resilience router gemini_bridge protocol config common LIBS Threads::Threads)
