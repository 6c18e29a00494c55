vantrel_module(config DEPS common LIBS SQLite::SQLite3)
