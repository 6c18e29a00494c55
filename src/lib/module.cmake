vantrel_module(lib DEPS proxy debug_curl performance router resilience traffic config common)
